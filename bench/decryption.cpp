// Time and peak memory of decrypting a 20 MB Agile .docx and a 20 MB protected PDF into
// their private copies. Both inputs are made at run time: the .docx by the committed fixture
// generator (run with /usr/bin/python3) around a package of incompressible data, the PDF
// with qpdf (AES-256, 20 pages each holding a 1 MB raw image). Each decryption runs in a
// fresh child process, which reports its wall time and the growth of its resident memory
// (VmHWM after the call minus VmRSS before it); each is repeated (--repeat N, five by
// default). Targets, on the medians: at most 2 s and at most twice the file's size.

#include "utils/decryption.h"
#include "bench_stats.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#ifndef POINTERHOLDER_TRANSITION
// The qpdf headers read this macro, so it has to be defined ahead of the first of them; the guard
// keeps a value set by the build.
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <cstring>

namespace {

// The same program plays three parts, chosen by its arguments: without a part named it makes the
// inputs and judges the figures, as "make-pdf" it writes the PDF, and as "measure" it decrypts one
// file. The parent starts a new "measure" child for each round, because VmHWM never falls during a
// process's life and a second decryption would inherit the first one's peak. The child answers
// with one line on standard output, and the parent turns it into seconds and a multiple of the
// file's size.
constexpr qint64 kTarget = 20LL << 20;
const char* const kPassword = "Benchmark-password-1";

// The key is matched as a prefix and includes the colon: "VmRSS:" on a line "VmRSS:    5120 kB"
// gives 5120. An unreadable file or an absent key gives -1.
long long status_kb(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(static_cast<qsizetype>(std::strlen(key)))
                .trimmed()
                .split(' ')
                .value(0)
                .toLongLong();
    }
    return -1;
}

// Python gets the generator's directory, the output path and the password as argv[1] to argv[3],
// since argv[0] is "-c". The script repacks the generator's document with one stored block of
// random bytes. That block is 8192 bytes short of the target, 20963328 in all, to leave room for
// the other parts.
bool make_docx(const QString& path) {
    const QString generator = QStringLiteral(SCRIVARA_SOURCE_DIR "/tests/fixtures/office");
    const QString script =
        QStringLiteral(
            "import io, os, sys, zipfile\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import make_fixtures\n"
            "base = zipfile.ZipFile(io.BytesIO(make_fixtures.docx()))\n"
            "out = io.BytesIO()\n"
            "with zipfile.ZipFile(out, 'w') as z:\n"
            "    for item in base.infolist():\n"
            "        z.writestr(item, base.read(item), zipfile.ZIP_DEFLATED)\n"
            "    z.writestr('word/media/image1.png', os.urandom(%1), zipfile.ZIP_STORED)\n"
            "data = make_fixtures.agile_encrypt(out.getvalue(), sys.argv[3])\n"
            "open(sys.argv[2], 'wb').write(data)\n")
            .arg(kTarget - 8192);
    QProcess python;
    // Forwarding lets a Python traceback, such as one for a module that cannot be imported, reach
    // the terminal.
    python.setProcessChannelMode(QProcess::ForwardedChannels);
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), script, generator, path, QString::fromLatin1(kPassword)});
    // A failed start or a timeout already gives false here. The exit status is checked before the
    // code, which means nothing after a crash.
    return python.waitForFinished(300000) && python.exitStatus() == QProcess::NormalExit &&
           python.exitCode() == 0;
}

bool make_pdf(const QString& path) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    // The fixed seed gives the same pixels on each run.
    QRandomGenerator random(20);
    constexpr int kPages = 20;
    // Twenty pages of 1047843 bytes make 20956860, just under the 20971520 of kTarget.
    constexpr int kSide = 591; // 591 * 591 * 3 bytes: about 1 MB per page
    for (int n = 0; n < kPages; ++n) {
        std::string pixels(static_cast<std::size_t>(kSide) * kSide * 3, '\0');
        // The range is filled in 32-bit words, 261960 of them, so the last three bytes of a page
        // stay zero.
        random.fillRange(reinterpret_cast<quint32*>(pixels.data()), pixels.size() / 4);
        auto image = QPDFObjectHandle::newStream(&pdf, pixels);
        image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
        image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(kSide));
        image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(kSide));
        image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
        image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
        auto xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey("/Im0", image);
        auto resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);
        auto page = QPDFObjectHandle::newDictionary();
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        page.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 612 792]"));
        page.replaceKey("/Resources", resources);
        // An image is drawn in a unit square, which the matrix stretches over the whole 612 by 792
        // page.
        page.replaceKey("/Contents",
                        QPDFObjectHandle::newStream(&pdf, "q 612 0 0 792 0 0 cm /Im0 Do Q"));
        // Page tree entries are references, so the dictionary is made an indirect object first;
        // false appends it after the pages already there.
        pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    QPDFWriter writer(pdf, QFile::encodeName(path).constData());
    // Leaves the image streams raw, so the file's size follows from the pixel count.
    writer.setCompressStreams(false);
    // The first password is the one needed to open the file and must be the one measure() passes
    // on. The flags grant all permissions, and the last argument encrypts the metadata as well.
    writer.setR6EncryptionParameters(kPassword, "Benchmark-owner-1", true, true, true, true, true,
                                     true, qpdf_r3p_full, true);
    // Errors in qpdf arrive as exceptions, so the return below is reached just after a complete
    // write.
    writer.write();
    return true;
}

// In the child: one decryption, then "seconds growth_kb ok".
int measure(const QString& file, const QString& dir) {
    QSet<QString> taken;
    // Warm up the libraries the call loads, so their pages do not count as its memory.
    (void)scrivara::decrypt_to_copy(file + QStringLiteral(".missing"), QString(), dir, taken);
    // Read after the warm-up, so that what the libraries hold by now is subtracted from the peak.
    const long long before = status_kb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const auto result = scrivara::decrypt_to_copy(file, QString::fromLatin1(kPassword), dir, taken);
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    // This mark covers the whole life of the process, so a higher peak before the timed call would
    // count as well.
    const long long peak = status_kb("VmHWM:");
    // The parent splits standard output at spaces, so nothing else may be printed there; the
    // failure message goes to standard error, which the parent quotes.
    std::printf("%.3f %lld %d\n", seconds, peak - before, result.ok ? 1 : 0);
    if (!result.ok)
        std::fprintf(stderr, "%s\n", qPrintable(result.message));
    return result.ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const int repeat = bench::take_repeat(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Both child parts have to return before the set-up below, or a child would make inputs and
    // start children of its own.
    if (args.size() == 4 && args[1] == u"measure")
        return measure(args[2], args[3]);
    if (args.size() == 3 && args[1] == u"make-pdf")
        return make_pdf(args[2]) ? 0 : 1;

    QTemporaryDir dir;
    const QString tmp = dir.filePath(QStringLiteral("tmp"));
    scrivara::prepare_private_tmp_dir(tmp);
    const QString docx = dir.filePath(QStringLiteral("large.docx"));
    const QString pdf = dir.filePath(QStringLiteral("large.pdf"));
    if (!make_docx(docx)) {
        std::fprintf(stderr, "cannot make the .docx (needs /usr/bin/python3 with cryptography)\n");
        return 1;
    }
    QProcess maker;
    // Building the document in a child frees its memory before the first measurement.
    maker.start(app.applicationFilePath(), {QStringLiteral("make-pdf"), pdf});
    if (!maker.waitForFinished(300000) || maker.exitCode() != 0) {
        std::fprintf(stderr, "cannot make the PDF\n");
        return 1;
    }

    bool all_met = true;
    for (const QString& file : {docx, pdf}) {
        // The actual size is the divisor, as neither input is exactly 20 MB.
        const double mb = static_cast<double>(QFileInfo(file).size()) / (1 << 20);
        std::vector<double> seconds;
        std::vector<double> growth;
        for (int round = 0; round < repeat; ++round) {
            QProcess child;
            child.start(app.applicationFilePath(), {QStringLiteral("measure"), file, tmp});
            if (!child.waitForFinished(300000) || child.exitCode() != 0) {
                std::fprintf(stderr, "%s: decryption failed: %s\n", qPrintable(file),
                             child.readAllStandardError().constData());
                return 1;
            }
            // For a 20 MB file, "0.412 25600 1" means 0.412 s and 25600 kB, which is 25 MB or 1.25
            // times the file. The third field is not read, as the exit code has already told
            // success.
            const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
            seconds.push_back(fields.value(0).toDouble());
            growth.push_back(fields.value(1).toDouble() / 1024 / mb);
            // Clears the decrypted copies, so they do not pile up on disk over the rounds.
            for (const QString& made : QDir(tmp).entryList(QDir::Files))
                QFile::remove(QDir(tmp).filePath(made));
        }
        std::printf("%s, %.1f MB:\n", qPrintable(QFileInfo(file).suffix()), mb);
        // The call stands before all_met, so the figures are still printed after an earlier target
        // was missed.
        all_met =
            bench::print_target("  time", seconds, "s", 2.0, bench::Bound::AtMost, 3) && all_met;
        all_met = bench::print_target("  memory growth", growth, "x file", 2.0,
                                      bench::Bound::AtMost, 2) &&
                  all_met;
    }
    return all_met ? 0 : 1;
}
