/*
 * Turns a password-protected PDF or Office document into an unprotected copy in a private folder.
 * decrypt_to_copy picks the route by suffix, takes a free name from copy_name_for and converts
 * exceptions into a DecryptionResult. Both routes write through PrivateFile, so the target name
 * refers to the new copy only once commit() has renamed the finished file. The caller's set of
 * taken names links the calls of one batch. prepare_private_tmp_dir has to run first, because
 * decrypt_to_copy neither creates nor checks the folder.
 */
#include "utils/decryption.h"

#include "utils/errors.h"
#include "utils/office_crypto.h"
#include "utils/supported_extensions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

// qpdf 11 warns unless told which PointerHolder compatibility it should offer; none is used.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Constants.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scrivara {

namespace {

Q_LOGGING_CATEGORY(lcDecryption, "scrivara.utils.decryption")

constexpr qsizetype kMaxNameBytes = 255;

std::string errno_text(int err) {
    return std::strerror(err);
}

// The error code comes in as an argument, so the string building in here cannot overwrite the
// value being reported.
[[noreturn]] void fail_errno(const std::string& what, const QString& path, int err) {
    throw Error(what + " " + path.toStdString() + ": " + errno_text(err));
}

// A copy under construction: an exclusive hidden sibling of the target with mode 0600 whose
// name ends in ".part", renamed onto the target by commit() and removed otherwise.
class PrivateFile final {
public:
    // A name that already exists (EEXIST) leads to a new random name; the tenth collision, or any
    // other error at once, throws. No file exists at that point, so it does not matter that the
    // destructor will not run.
    explicit PrivateFile(const QString& target) : target_(target) {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        const QString dir = QFileInfo(target).absolutePath();
        for (int attempt = 0; fd_ < 0; ++attempt) {
            partial_ = dir + QStringLiteral("/.decrypting-") + QString::number(rng(), 16) +
                       QStringLiteral(".part");
            // O_EXCL makes the call fail on an existing name instead of opening it, and O_CLOEXEC
            // keeps the descriptor out of programs started meanwhile.
            fd_ = ::open(QFile::encodeName(partial_).constData(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0 && (errno != EEXIST || attempt > 8))
                fail_errno("Cannot create", partial_, errno);
        }
        // The process umask may have taken bits away; the owner needs exactly read and write.
        ::fchmod(fd_, 0600);
    }
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    // Also runs while an exception unwinds, which is how a failed decryption loses its partial
    // file. After a failed rename the descriptor is already closed and only the unlink remains.
    ~PrivateFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_)
            ::unlink(QFile::encodeName(partial_).constData());
    }

    [[nodiscard]] int fd() const { return fd_; }

    // One call may take only part of the data: if 4096 of 10000 bytes are accepted, the loop goes
    // on with the remaining 5904. A call interrupted by a signal is repeated.
    void write(const char* data, std::size_t size) {
        while (size) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail_errno("Cannot write", partial_, errno);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // The data is synced before the rename, so that after a crash the target name does not stand
    // for contents that never reached the disk.
    void commit() {
        if (::fsync(fd_) != 0)
            fail_errno("Cannot write", partial_, errno);
        const int fd = fd_;
        // Cleared before close(), so the destructor cannot close the same number again, even when
        // close() reports an error.
        fd_ = -1;
        if (::close(fd) != 0)
            fail_errno("Cannot write", partial_, errno);
        if (::rename(QFile::encodeName(partial_).constData(),
                     QFile::encodeName(target_).constData()) != 0)
            fail_errno("Cannot create", target_, errno);
        // The partial name is gone from here on, and the destructor must not unlink it.
        committed_ = true;
        // Syncing the folder makes the rename itself durable. A failure here is ignored, as the
        // complete copy is already in place.
        const int dir = ::open(QFile::encodeName(QFileInfo(target_).absolutePath()).constData(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

private:
    QString target_;
    QString partial_;
    int fd_ = -1;
    bool committed_ = false;
};

// A logger of its own rather than qpdf's shared default, so discarding the output affects only the
// documents it is set on.
std::shared_ptr<QPDFLogger> silent_logger() {
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    return logger;
}

// The password as qpdf may need it: UTF-8 for AES-256 files, PDFDocEncoding for the older
// revisions, and the forms a password takes when another program typed it in a wrong
// encoding. qpdf tries the first two itself only in its command line.
std::vector<std::string> password_forms(const QString& password) {
    // The UTF-8 form stays first: it is tried first, and the other forms are derived from
    // forms.front().
    std::vector<std::string> forms{password.toStdString()};
    bool ascii = true;
    for (const QChar c : password)
        ascii = ascii && c.unicode() < 0x80;
    // Printable ASCII has the same bytes in both encodings, so one form is enough. "é" differs: C3
    // A9 in UTF-8, E9 in PDFDocEncoding.
    if (ascii)
        return forms;
    std::string pdfdoc;
    if (QUtil::utf8_to_pdf_doc(forms.front(), pdfdoc))
        forms.push_back(pdfdoc);
    for (std::string& repaired : QUtil::possible_repaired_encodings(forms.front()))
        forms.push_back(std::move(repaired));
    return forms;
}

// OPENSSL_cleanse is used because a plain memset before the strings are destroyed could be
// optimised away.
void wipe(std::vector<std::string>& texts) {
    for (std::string& text : texts)
        OPENSSL_cleanse(text.data(), text.size());
}

// Opens the PDF with whichever form of the password it takes; a fresh QPDF for each try,
// as one that failed to open keeps part of its state.
std::unique_ptr<QPDF> open_pdf(const QString& path, const QString& password,
                               const std::shared_ptr<QPDFLogger>& logger) {
    std::vector<std::string> forms = password_forms(password);
    const QByteArray native = QFile::encodeName(path);
    // Needs no end condition: with the last form, i + 1 < forms.size() is false, so the pass
    // either returns or throws.
    for (std::size_t i = 0;; ++i) {
        auto pdf = std::make_unique<QPDF>();
        pdf->setLogger(logger);
        pdf->setSuppressWarnings(true);
        try {
            pdf->processFile(native.constData(), forms[i].c_str());
            wipe(forms);
        } catch (const QPDFExc& e) {
            // Only a rejected password moves on to the next form. Damage or an unknown security
            // handler would fail the same way again and is passed on at once.
            if (e.getErrorCode() == qpdf_e_password && i + 1 < forms.size())
                continue;
            wipe(forms);
            if (e.getErrorCode() == qpdf_e_password)
                throw WrongPasswordError("wrong password");
            throw;
        } catch (...) {
            wipe(forms);
            throw;
        }
        // isEncrypted() is asked first because a document without encryption matches no password
        // and is still returned.
        if (pdf->isEncrypted() && !pdf->userPasswordMatched() && !pdf->ownerPasswordMatched())
            throw WrongPasswordError("wrong password");
        return pdf;
    }
}

// The source is opened before PrivateFile exists, so a wrong password leaves nothing on disk. `in`
// has to live until write() is done, since the copied pages may still fetch their stream data from
// it.
void decrypt_pdf(const QString& path, const QString& password, const QString& target) {
    const auto logger = silent_logger();
    const std::unique_ptr<QPDF> in = open_pdf(path, password, logger);

    QPDF out;
    out.setLogger(logger);
    out.setSuppressWarnings(true);
    out.emptyPDF();
    QPDFPageDocumentHelper pages(out);
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*in).getAllPages())
        pages.addPage(page, false);

    PrivateFile copy(target);
    // The stream gets a duplicate descriptor: fclose() closes that one, while commit() still needs
    // the original for fsync().
    const int fd = ::dup(copy.fd());
    if (fd < 0)
        fail_errno("Cannot write", target, errno);
    FILE* stream = ::fdopen(fd, "wb");
    if (!stream) {
        ::close(fd);
        fail_errno("Cannot write", target, errno);
    }
    try {
        QPDFWriter writer(out);
        // The text is only a label for qpdf's messages, and false leaves closing the stream to
        // this function.
        writer.setOutputFile("decrypted copy", stream, false);
        writer.setPreserveEncryption(false);
        // Streams keep their filters: nothing is decoded or compressed anew.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setCompressStreams(false);
        writer.write();
    } catch (...) {
        std::fclose(stream);
        throw;
    }
    // Buffered bytes may reach the file only here, so a full disk can first show up now. Flush and
    // close must both succeed before commit().
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        // Saved first, because fclose() may change errno.
        const int err = errno;
        std::fclose(stream);
        fail_errno("Cannot write", target, err);
    }
    if (std::fclose(stream) != 0)
        fail_errno("Cannot write", target, errno);
    copy.commit();
}

void decrypt_office_copy(const QString& path, const QString& password, const QString& target) {
    std::optional<PrivateFile> copy;
    // The copy is opened on the first bytes, which come only after the password was checked.
    decrypt_office(path, password, [&](const char* data, std::size_t size) {
        if (!copy)
            copy.emplace(target);
        copy->write(data, size);
    });
    // Without a single callback no file was opened, and the call fails instead of producing an
    // empty copy.
    if (!copy)
        throw InvalidData("nothing was decrypted");
    copy->commit();
}

// Names go into and are looked up in the taken set in this form, so "Report.PDF" and "report.pdf"
// count as the same name.
QString folded(const QString& name) {
    return name.toCaseFolded();
}

// Drops characters from the end of `stem` until prefix + stem + tail fits a file name.
QString fit_name(const QString& prefix, QString stem, const QString& tail) {
    // The limit is in bytes, not characters: "é" takes two in UTF-8. Prefix and tail are never
    // cut.
    const auto bytes = [&] { return (prefix + stem + tail).toUtf8().size(); };
    while (!stem.isEmpty() && bytes() > kMaxNameBytes) {
        stem.chop(1);
        // chop() removes one UTF-16 unit. Where that was the second half of a surrogate pair, the
        // first half must go too.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return prefix + stem + tail;
}

} // namespace

void prepare_private_tmp_dir(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QByteArray native = QFile::encodeName(absolute);
    const QString parent = QFileInfo(absolute).absolutePath();
    if (!QDir().mkpath(parent))
        throw Error("Cannot create the folder " + parent.toStdString());
    // An existing entry is accepted for now; the checks below decide whether it can be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        fail_errno("Cannot create the folder", absolute, errno);

    struct stat seen {};
    if (::lstat(native.constData(), &seen) != 0)
        fail_errno("Cannot read the folder", absolute, errno);
    if (S_ISLNK(seen.st_mode))
        throw Error("The folder for decrypted copies is a link: " + absolute.toStdString());
    if (!S_ISDIR(seen.st_mode))
        throw Error("The folder for decrypted copies is not a folder: " + absolute.toStdString());
    // Opened without following a link, and checked to be what lstat saw, so a swap between
    // the two calls is refused too.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail_errno("Cannot open the folder", absolute, errno);
    struct stat st {};
    // Device and inode number together identify the folder, so a replaced one is noticed even
    // under the same name.
    if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        ::close(fd);
        throw Error("The folder for decrypted copies changed while it was checked: " +
                    absolute.toStdString());
    }
    // Checked before the mode is changed, as a privileged process could otherwise alter another
    // user's folder.
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        throw Error("The folder for decrypted copies belongs to another user: " +
                    absolute.toStdString());
    }
    // The mask covers the setuid, setgid and sticky bits too, so 02700 is also reset to 0700.
    // Working on the descriptor changes the very folder that was checked.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int err = errno;
        ::close(fd);
        fail_errno("Cannot make private the folder", absolute, err);
    }
    ::close(fd);
}

QString copy_name_for(const QString& path, const QSet<QString>& taken_names) {
    const QString prefix = QStringLiteral("decrypted_");
    const QString name = QFileInfo(path).fileName();
    const QString first = fit_name(prefix, name, QString());
    if (!taken_names.contains(folded(first)))
        return first;
    const qsizetype dot = extension_start(name);
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    // With "decrypted_Report.docx" taken, the first candidate is "decrypted_Report_2.docx". The
    // number is part of the tail, so shortening a long stem cannot remove it and the candidates
    // stay distinct.
    for (int n = 2;; ++n) {
        const QString candidate = fit_name(prefix, stem, u'_' + QString::number(n) + ext);
        if (!taken_names.contains(folded(candidate)))
            return candidate;
    }
}

DecryptionResult decrypt_to_copy(const QString& path, const QString& password,
                                 const QString& tmp_dir, QSet<QString>& taken_names) {
    DecryptionResult result;
    // Fills in the result for every failing path. A wrong password is an expected answer and is
    // not logged.
    const auto failed = [&](DecryptionError error, const QString& message) {
        result.error = error;
        result.message = message;
        if (error != DecryptionError::WrongPassword)
            qCDebug(lcDecryption).noquote()
                << QStringLiteral("Decryption failed for %1: %2").arg(path, message);
        return result;
    };
    try {
        const QString suffix = QFileInfo(path).suffix().toLower();
        const bool pdf = suffix == u"pdf";
        // suffix() comes without its dot while the Office list is searched with one: "A.DOCX"
        // gives "docx" and is looked up as ".docx".
        if (!pdf && !OFFICE_PASSWORD_TYPES.contains(u'.' + suffix))
            return failed(DecryptionError::Unsupported,
                          QStringLiteral("files of this type cannot be decrypted"));
        const QString name = copy_name_for(path, taken_names);
        const QString target = QDir(tmp_dir).filePath(name);
        if (pdf)
            decrypt_pdf(path, password, target);
        else
            decrypt_office_copy(path, password, target);
        // Recorded only after success, so a file that failed leaves its name free for the next
        // one.
        taken_names.insert(folded(name));
        result.ok = true;
        result.copy_path = target;
        return result;
    } catch (const WrongPasswordError&) {
        return failed(DecryptionError::WrongPassword, QStringLiteral("Wrong password"));
    } catch (const UnsupportedEncryptionError& e) {
        return failed(DecryptionError::Unsupported, QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        return failed(DecryptionError::Failed, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return failed(DecryptionError::Failed, QStringLiteral("unknown error"));
    }
}

} // namespace scrivara
