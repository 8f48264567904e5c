#include "utils/office_crypto.h"

#include "utils/compound_file.h"
#include "utils/compound_file_writer.h"

#include <QFile>
#include <QXmlStreamReader>
#include <QtEndian>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

namespace scrivara {

namespace {

// Upper limit, 1 MiB, for what is read of the EncryptionInfo stream.
constexpr qsizetype kMaxInfoBytes = 1 << 20;
// Agile encryption starts a new IV every 4096 bytes, so this value is part of that format. The
// Standard path uses it merely as a buffer size, which has to be a multiple of 16.
constexpr std::uint32_t kSegment = 4096;
// Word streams change their RC4 key every 512 bytes.
constexpr qsizetype kWordBlock = 512;
// The start of the WordDocument stream stays unencrypted, so the flags can be read before any key
// exists.
constexpr qsizetype kFibClearBytes = 68;
// This and the next two are bits of the 16-bit flags field at offset 0x0A of the WordDocument
// stream.
constexpr quint16 kFibEncrypted = 0x0100;
constexpr quint16 kFibWhichTable = 0x0200;
constexpr quint16 kFibObfuscated = 0x8000;
// Standard encryption fixes the number of rounds, while Agile stores its own in the file.
constexpr int kStandardSpinCount = 50000;

[[noreturn]] void damaged(const std::string& message) {
    throw InvalidData(message);
}

// Throws when the four bytes are not all there, so callers can read header fields without a length
// check of their own. In 12 bytes, offset 8 is the last that works.
std::uint32_t u32(const QByteArray& data, qsizetype at) {
    if (at < 0 || at + 4 > data.size())
        damaged("encryption header is cut short");
    return qFromLittleEndian<quint32>(data.constData() + at);
}

quint16 u16(const QByteArray& data, qsizetype at) {
    if (at < 0 || at + 2 > data.size())
        damaged("encryption header is cut short");
    return qFromLittleEndian<quint16>(data.constData() + at);
}

QByteArray le32(std::uint32_t v) {
    QByteArray out(4, '\0');
    qToLittleEndian<quint32>(v, out.data());
    return out;
}

// Key material that is wiped when it goes out of scope.
struct Secret {
    QByteArray bytes;
    Secret() = default;
    // Takes the buffer by value. A caller that moves its array in leaves this object as the single
    // owner, which is what wipe() needs to clear the bytes.
    explicit Secret(QByteArray b) : bytes(std::move(b)) {}
    // A copied QByteArray would share its buffer, and wipe() passes over shared buffers.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // The moved-from array is left empty, so the destructor of the other object has nothing to
    // wipe.
    Secret(Secret&& other) noexcept : bytes(std::move(other.bytes)) {}
    Secret& operator=(Secret&& other) noexcept {
        // The old value has to be wiped before the assignment releases its buffer.
        wipe();
        bytes = std::move(other.bytes);
        return *this;
    }
    ~Secret() { wipe(); }
    void wipe() {
        // A shared buffer still has other owners; the last one wipes it.
        if (!bytes.isEmpty() && bytes.isDetached())
            OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
};

// Two bytes per UTF-16 code unit, low byte first, with no byte order mark or terminator: "A"
// becomes 41 00. The password hashes in all schemes here start from this form.
Secret utf16le(const QString& text) {
    QByteArray out(text.size() * 2, '\0');
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), out.data() + 2 * i);
    return Secret(std::move(out));
}

// ---- OpenSSL helpers ---------------------------------------------------------------------

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

[[noreturn]] void crypto_failure() {
    throw Error("the cryptographic library failed");
}

// A hash function with one context that is reused for every message. The methods are const but
// change that context, so two hashes cannot be interleaved on one object, nor can threads share
// it.
class Digest {
public:
    // ctx_ is created by its member initializer, so both pointers can be tested here; an object
    // that was constructed has an algorithm and a context.
    explicit Digest(const char* name) : md_(EVP_MD_fetch(nullptr, name, nullptr)) {
        if (!md_ || !ctx_)
            crypto_failure();
    }

    [[nodiscard]] int size() const { return EVP_MD_get_size(md_.get()); }

    // Hashes the parts as if they were joined, in argument order: digest(salt, password) is H(salt
    // || password).
    template <typename... Parts> QByteArray operator()(const Parts&... parts) const {
        begin();
        (update(parts), ...);
        return finish();
    }

    void begin() const {
        if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1)
            crypto_failure();
    }
    void update(const QByteArray& data) const {
        if (EVP_DigestUpdate(ctx_.get(), data.constData(), static_cast<size_t>(data.size())) != 1)
            crypto_failure();
    }
    void update(const char* data, std::size_t size) const {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1)
            crypto_failure();
    }
    QByteArray finish() const {
        QByteArray out(size(), '\0');
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &length) !=
            1)
            crypto_failure();
        out.truncate(static_cast<qsizetype>(length));
        return out;
    }
    // In place: out = H(prefix || out). The spin loops run this millions of times.
    void rehash(const char* prefix, std::size_t prefix_size, QByteArray& value) const {
        begin();
        update(prefix, prefix_size);
        update(value);
        unsigned int length = 0;
        // The old value has been absorbed by now, so its buffer can take the result without a new
        // allocation. It must already be size() bytes long, as the first hash leaves it: 20 for
        // SHA1, 64 for SHA512.
        if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(value.data()),
                               &length) != 1)
            crypto_failure();
    }

private:
    std::unique_ptr<EVP_MD, MdDeleter> md_;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_{EVP_MD_CTX_new()};
};

// HMAC of the parts, one after the other, with the digest of that OpenSSL name.
QByteArray hmac(const char* digest, const QByteArray& key,
                std::initializer_list<const QByteArray*> parts) {
    const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac)
        crypto_failure();
    const std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx)
        crypto_failure();
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.constData()),
                     static_cast<size_t>(key.size()), params) != 1)
        crypto_failure();
    for (const QByteArray* part : parts) {
        if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part->constData()),
                           static_cast<size_t>(part->size())) != 1)
            crypto_failure();
    }
    QByteArray out(EVP_MAX_MD_SIZE, '\0');
    size_t length = 0;
    if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                      static_cast<size_t>(out.size())) != 1)
        crypto_failure();
    out.truncate(static_cast<qsizetype>(length));
    return out;
}

// AES without padding; decrypts whole blocks only.
class AesDecryptor {
public:
    // 256 bits with cbc gives the name "AES-256-CBC".
    AesDecryptor(int key_bits, bool cbc) {
        const std::string name = "AES-" + std::to_string(key_bits) + (cbc ? "-CBC" : "-ECB");
        cipher_.reset(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
        if (!cipher_ || !ctx_)
            crypto_failure();
    }

    // The key must hold the full key size of the cipher, because OpenSSL reads that many bytes
    // without being told the length. out needs room for size bytes. An empty iv is passed as null,
    // for ECB.
    void decrypt(const QByteArray& key, const QByteArray& iv, const char* in, std::size_t size,
                 char* out) const {
        if (size % 16)
            damaged("encrypted data is not a whole number of blocks");
        const auto* iv_bytes =
            iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.constData());
        // Every call initialises again, so nothing chains from one call to the next. Padding must
        // be switched off after that: otherwise OpenSSL would hold back the last block and test it
        // for padding bytes that this data does not have.
        if (EVP_DecryptInit_ex2(ctx_.get(), cipher_.get(),
                                reinterpret_cast<const unsigned char*>(key.constData()), iv_bytes,
                                nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
            crypto_failure();
        int written = 0;
        int last = 0;
        if (EVP_DecryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out), &written,
                              reinterpret_cast<const unsigned char*>(in),
                              static_cast<int>(size)) != 1 ||
            EVP_DecryptFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out) + written,
                                &last) != 1)
            crypto_failure();
    }

    QByteArray decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& in) const {
        QByteArray out(in.size(), '\0');
        decrypt(key, iv, in.constData(), static_cast<std::size_t>(in.size()), out.data());
        return out;
    }

private:
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher_;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx_{EVP_CIPHER_CTX_new()};
};

// RC4, which OpenSSL 3 keeps only in its legacy provider.
class Rc4 {
public:
    // Sets up the permutation from 0 to 255, shuffled by the key bytes. A short key repeats: with
    // 5 bytes, step 7 uses byte 2. The key must not be empty, since its size is the divisor.
    explicit Rc4(const QByteArray& key) {
        for (int i = 0; i < 256; ++i)
            s_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        std::uint8_t j = 0;
        const auto* k = reinterpret_cast<const std::uint8_t*>(key.constData());
        for (int i = 0; i < 256; ++i) {
            // The cast keeps j in 0 to 255, the index range of s_.
            j = static_cast<std::uint8_t>(j + s_[static_cast<std::size_t>(i)] + k[i % key.size()]);
            std::swap(s_[static_cast<std::size_t>(i)], s_[j]);
        }
    }
    // A copy would produce the same keystream a second time.
    Rc4(const Rc4&) = delete;
    Rc4& operator=(const Rc4&) = delete;
    ~Rc4() { OPENSSL_cleanse(s_.data(), s_.size()); }

    // XORs data in place with the next size keystream bytes. The position carries over between
    // calls, so two calls on neighbouring pieces equal one call on both.
    void apply(char* data, std::size_t size) {
        for (std::size_t n = 0; n < size; ++n) {
            i_ = static_cast<std::uint8_t>(i_ + 1);
            j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
            std::swap(s_[i_], s_[j_]);
            data[n] = static_cast<char>(static_cast<std::uint8_t>(data[n]) ^
                                        s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])]);
        }
    }
    // Advances the keystream and drops the output, in steps of up to 64 bytes: skip(68) takes 64,
    // then 4.
    void skip(std::size_t size) {
        char scratch[64];
        while (size) {
            const std::size_t step = std::min(size, sizeof scratch);
            apply(scratch, step);
            size -= step;
        }
    }

private:
    std::array<std::uint8_t, 256> s_{};
    std::uint8_t i_ = 0;
    std::uint8_t j_ = 0;
};

// CRYPTO_memcmp takes the same time wherever the first difference lies. It has one length for both
// sides, so the sizes must be compared first.
bool same_bytes(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

// Cuts or pads to exactly size bytes. For a 32-byte key a 64-byte hash loses its second half,
// while a 20-byte hash gets 12 fill bytes.
QByteArray fit(QByteArray data, qsizetype size, char fill) {
    if (data.size() >= size)
        data.truncate(size);
    else
        data.append(size - data.size(), fill);
    return data;
}

// Accepts the start of a ZIP file or of a compound file, the two containers an Office document can
// have. The size test covers the longer of the two signatures.
bool has_document_signature(const char* data, std::size_t size) {
    return size >= 8 && (std::memcmp(data, "PK\x03\x04", 4) == 0 ||
                         std::memcmp(data, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0);
}

// ---- Encrypted packages (.docx, .xlsx) -----------------------------------------------------

struct Package {
    // Length of the plain document. The encrypted bytes can be longer, as they are filled up to
    // whole AES blocks.
    quint64 declared = 0;
    QByteArray encrypted; // the stream without its 8-byte size
};

// Splits the package stream into its 8-byte little-endian length and the ciphertext.
Package read_package(const CompoundFile& cfb, std::uint32_t entry) {
    const std::uint64_t size = cfb.entries()[entry].size;
    if (size < 8)
        damaged("encrypted package is too short");
    QByteArray stream = cfb.read_stream(entry, static_cast<std::int64_t>(size));
    Package package;
    package.declared = qFromLittleEndian<quint64>(stream.constData());
    stream.remove(0, 8);
    package.encrypted = std::move(stream);
    // This bound also keeps the later rounding up to 16 from overflowing, since declared cannot
    // exceed the size of a buffer in memory.
    if (package.declared > static_cast<quint64>(package.encrypted.size()))
        damaged("encrypted package declares more data than its stream holds");
    // The signature test on the first decrypted piece needs 8 bytes.
    if (package.declared < 8)
        damaged("encrypted package is too short");
    return package;
}

// The attributes that the keyData and encryptedKey elements have in common. The two sets are
// independent and may name different hashes and key sizes.
struct AgileParams {
    int salt_size = 0;
    int block_size = 0;
    int key_bits = 0;
    int hash_size = 0;
    QString cipher;
    QString chaining;
    QString hash;
    QByteArray salt;
};

// The sealed HMAC key and value of the package (dataIntegrity).
struct AgileIntegrity {
    QByteArray hmac_key;
    QByteArray hmac_value;
};

// What is needed to get from a password to the package key. The three byte arrays are encrypted,
// each under its own key derived from the same password hash.
struct AgileKey {
    AgileParams params;
    quint64 spin_count = 0;
    QByteArray verifier_input;
    QByteArray verifier_hash;
    QByteArray key_value;
};

// Translates the hash name of the file into OpenSSL's name. The declared size must match, because
// decrypted hashes are cut to it later.
const char* digest_name(const QString& hash, int hash_size) {
    struct Known {
        const char* agile;
        const char* openssl;
        int size;
    };
    static const Known known[] = {{"SHA1", "SHA1", 20},     {"SHA-1", "SHA1", 20},
                                  {"SHA256", "SHA256", 32}, {"SHA384", "SHA384", 48},
                                  {"SHA512", "SHA512", 64}, {"MD5", "MD5", 16}};
    for (const Known& k : known) {
        if (hash == QLatin1String(k.agile)) {
            if (hash_size != k.size)
                damaged("hash size does not match the hash algorithm");
            return k.openssl;
        }
    }
    throw UnsupportedEncryptionError("Agile encryption with the hash " + hash.toStdString() +
                                     " is not supported");
}

// Once this returns, the key is 16, 24 or 32 bytes, the block size is that of AES, and the salt is
// not empty and as long as declared. The code that derives keys and IVs relies on this.
void check_cipher(const AgileParams& p) {
    if (p.cipher != u"AES")
        throw UnsupportedEncryptionError("Agile encryption with the cipher " +
                                         p.cipher.toStdString() + " is not supported");
    if (p.chaining != u"ChainingModeCBC")
        throw UnsupportedEncryptionError("Agile encryption with the chaining " +
                                         p.chaining.toStdString() + " is not supported");
    if (p.key_bits != 128 && p.key_bits != 192 && p.key_bits != 256)
        damaged("bad Agile key size");
    if (p.block_size != 16)
        damaged("bad Agile block size");
    if (p.salt_size < 1 || p.salt_size > 64 || p.salt.size() != p.salt_size)
        damaged("bad Agile salt");
}

// A missing attribute gives an empty array, not an error. check_cipher then refuses an empty salt,
// and decrypt_agile refuses empty encrypted values.
QByteArray base64_attribute(const QXmlStreamAttributes& a, QLatin1String name) {
    const QByteArray decoded = QByteArray::fromBase64(a.value(name).toLatin1());
    if (decoded.size() > 1024)
        damaged("Agile encryption value too long");
    return decoded;
}

// A missing attribute reads as empty text, which toInt rejects, so it ends as damaged data and not
// as zero.
int int_attribute(const QXmlStreamAttributes& a, QLatin1String name) {
    bool ok = false;
    const int value = a.value(name).toInt(&ok);
    if (!ok || value < 0)
        damaged("bad Agile attribute " +
                std::string(name.data(), static_cast<size_t>(name.size())));
    return value;
}

// Only reads the values; check_cipher and digest_name judge them afterwards.
AgileParams params_of(const QXmlStreamAttributes& a) {
    AgileParams p;
    p.salt_size = int_attribute(a, QLatin1String("saltSize"));
    p.block_size = int_attribute(a, QLatin1String("blockSize"));
    p.key_bits = int_attribute(a, QLatin1String("keyBits"));
    p.hash_size = int_attribute(a, QLatin1String("hashSize"));
    p.cipher = a.value(QLatin1String("cipherAlgorithm")).toString();
    p.chaining = a.value(QLatin1String("cipherChaining")).toString();
    p.hash = a.value(QLatin1String("hashAlgorithm")).toString();
    p.salt = base64_attribute(a, QLatin1String("saltValue"));
    return p;
}

void decrypt_agile(const QByteArray& info, const CompoundFile& cfb, std::uint32_t package_entry,
                   const QString& password, const ByteSink& sink) {
    QXmlStreamReader xml(info.mid(8));
    std::optional<AgileParams> data;
    std::optional<AgileKey> key;
    std::optional<AgileIntegrity> integrity;
    bool password_encryptor = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = xml.name();
        const QXmlStreamAttributes a = xml.attributes();
        if (name == u"keyData") {
            data = params_of(a);
        } else if (name == u"dataIntegrity") {
            integrity = AgileIntegrity{base64_attribute(a, QLatin1String("encryptedHmacKey")),
                                       base64_attribute(a, QLatin1String("encryptedHmacValue"))};
        } else if (name == u"keyEncryptor") {
            password_encryptor = a.value(QLatin1String("uri")) ==
                                 u"http://schemas.microsoft.com/office/2006/keyEncryptor/password";
        } else if (name == u"encryptedKey" && password_encryptor && !key) {
            AgileKey k;
            k.params = params_of(a);
            bool ok = false;
            k.spin_count = a.value(QLatin1String("spinCount")).toULongLong(&ok);
            if (!ok)
                damaged("bad Agile spin count");
            k.verifier_input = base64_attribute(a, QLatin1String("encryptedVerifierHashInput"));
            k.verifier_hash = base64_attribute(a, QLatin1String("encryptedVerifierHashValue"));
            k.key_value = base64_attribute(a, QLatin1String("encryptedKeyValue"));
            key = std::move(k);
        }
    }
    if (xml.hasError())
        damaged("Agile encryption description is not well-formed XML");
    if (!data)
        damaged("Agile encryption description has no key data");
    if (!key)
        throw UnsupportedEncryptionError("Agile encryption without a password key");
    // Without it a changed package would decrypt to a damaged document unnoticed.
    if (!integrity)
        damaged("Agile encryption description has no data integrity");
    check_cipher(*data);
    check_cipher(key->params);
    if (key->spin_count > kMaxAgileSpinCount)
        damaged("Agile spin count " + std::to_string(key->spin_count) + " exceeds the limit of " +
                std::to_string(kMaxAgileSpinCount));
    const Digest key_hash(digest_name(key->params.hash, key->params.hash_size));
    const Digest data_hash(digest_name(data->hash, data->hash_size));
    for (const QByteArray* value : {&key->verifier_input, &key->verifier_hash, &key->key_value,
                                    &integrity->hmac_key, &integrity->hmac_value}) {
        if (value->isEmpty() || value->size() % 16)
            damaged("bad Agile encrypted value");
    }

    // Password key: H0 = H(salt + password), then spin_count rounds of H(i + H).
    Secret h;
    {
        const Secret pw = utf16le(password);
        h = Secret(key_hash(key->params.salt, pw.bytes));
    }
    for (quint64 i = 0; i < key->spin_count; ++i) {
        char counter[4];
        qToLittleEndian<quint32>(static_cast<quint32>(i), counter);
        key_hash.rehash(counter, 4, h.bytes);
    }
    const qsizetype key_bytes = key->params.key_bits / 8;
    const auto block_key = [&](const char* hex) {
        return Secret(fit(key_hash(h.bytes, QByteArray::fromHex(hex)), key_bytes, '\x36'));
    };
    const QByteArray iv = fit(key->params.salt, key->params.block_size, '\x36');
    const AesDecryptor key_cipher(key->params.key_bits, true);

    const Secret input_key = block_key("fea7d2763b4b9e79");
    const Secret hash_key = block_key("d7aa0f6d3061344e");
    const QByteArray verifier =
        key_cipher.decrypt(input_key.bytes, iv, key->verifier_input).left(key->params.salt_size);
    const QByteArray expected =
        key_cipher.decrypt(hash_key.bytes, iv, key->verifier_hash).left(key->params.hash_size);
    if (expected.size() != key->params.hash_size || !same_bytes(key_hash(verifier), expected))
        throw WrongPasswordError("wrong password");

    const Secret value_key = block_key("146e0be7abacd0d6");
    Secret secret(key_cipher.decrypt(value_key.bytes, iv, key->key_value));
    if (secret.bytes.size() < data->key_bits / 8)
        damaged("Agile key value too short");
    secret.bytes.truncate(data->key_bits / 8);

    const Package package = read_package(cfb, package_entry);
    const AesDecryptor cipher(data->key_bits, true);

    // The HMAC covers the whole stream, its size included; its key and value are sealed
    // under the package key. Nothing is given out before it matches.
    const auto integrity_iv = [&](const char* hex) {
        return fit(data_hash(data->salt, QByteArray::fromHex(hex)), data->block_size, '\x36');
    };
    const Secret hmac_key(
        cipher.decrypt(secret.bytes, integrity_iv("5fb2ad010cb9e1f6"), integrity->hmac_key)
            .left(data->hash_size));
    const QByteArray hmac_value =
        cipher.decrypt(secret.bytes, integrity_iv("a0677f02b22c8433"), integrity->hmac_value)
            .left(data->hash_size);
    if (hmac_key.bytes.size() != data->hash_size || hmac_value.size() != data->hash_size)
        damaged("bad Agile data integrity");
    QByteArray stream_size(8, '\0');
    qToLittleEndian<quint64>(package.declared, stream_size.data());
    if (!same_bytes(hmac(digest_name(data->hash, data->hash_size), hmac_key.bytes,
                         {&stream_size, &package.encrypted}),
                    hmac_value))
        damaged("the package fails its integrity check");

    const quint64 segments = (package.declared + kSegment - 1) / kSegment;
    QByteArray plain(kSegment, '\0');
    for (quint64 s = 0; s < segments; ++s) {
        const quint64 offset = s * kSegment;
        const auto want =
            static_cast<std::size_t>(std::min<quint64>(kSegment, package.declared - offset));
        const std::size_t padded = (want + 15) & ~std::size_t{15};
        if (offset + padded > static_cast<quint64>(package.encrypted.size()))
            damaged("encrypted package is shorter than its declared size");
        const QByteArray segment_iv = fit(
            data_hash(data->salt, le32(static_cast<std::uint32_t>(s))), data->block_size, '\x36');
        cipher.decrypt(secret.bytes, segment_iv,
                       package.encrypted.constData() + static_cast<qsizetype>(offset), padded,
                       plain.data());
        if (s == 0 && !has_document_signature(plain.constData(), want))
            damaged("the decrypted package is not an Office document");
        sink(plain.constData(), want);
    }
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
}

// The info stream holds the version, flags and header size in its first 12 bytes, then the header,
// then the verifier. The key comes directly from the password; there is no stored package key as
// in Agile.
void decrypt_standard(const QByteArray& info, const CompoundFile& cfb, std::uint32_t package_entry,
                      const QString& password, const ByteSink& sink) {
    constexpr std::uint32_t kAes = 0x20;
    constexpr std::uint32_t kExternal = 0x10;
    const std::uint32_t flags = u32(info, 4);
    const std::uint32_t header_size = u32(info, 8);
    // The fixed fields of the header take 32 bytes. The upper limit keeps the verifier offset
    // small.
    if (header_size < 32 || header_size > 4096)
        damaged("bad Standard encryption header size");
    const qsizetype header = 12;
    if ((flags & kExternal) || !(flags & kAes))
        throw UnsupportedEncryptionError("Standard encryption without AES is not supported");
    const std::uint32_t alg = u32(info, header + 8);
    const std::uint32_t alg_hash = u32(info, header + 12);
    const std::uint32_t key_bits = u32(info, header + 16);
    // Derives the key size from the algorithm number, with 0 taken as 128 bits. The size stated in
    // the header must then agree.
    const int expected_bits = alg == 0x660E || alg == 0 ? 128
                              : alg == 0x660F           ? 192
                              : alg == 0x6610           ? 256
                                                        : 0;
    if (expected_bits == 0 || (alg_hash != 0 && alg_hash != 0x8004))
        throw UnsupportedEncryptionError(
            "Standard encryption with this algorithm is not supported");
    if (key_bits != static_cast<std::uint32_t>(expected_bits))
        damaged("Standard key size does not match the algorithm");

    // Verifier layout from v: salt size at 0, salt at 4, encrypted verifier at 20, hash size at
    // 36, encrypted hash at 40.
    const qsizetype v = header + header_size;
    if (u32(info, v) != 16)
        damaged("bad Standard salt size");
    const QByteArray salt = info.mid(v + 4, 16);
    const QByteArray encrypted_verifier = info.mid(v + 20, 16);
    // This read throws unless the stream reaches past the salt and verifier, so both are complete.
    // Only the hash after it can still be short, which the next test catches.
    const std::uint32_t hash_size = u32(info, v + 36);
    const QByteArray encrypted_hash = info.mid(v + 40, 32);
    // The SHA-1 hash has 20 bytes but occupies 32, two AES blocks.
    if (hash_size != 20 || encrypted_hash.size() != 32 || encrypted_verifier.size() != 16)
        damaged("bad Standard verifier");

    const Digest sha1("SHA1");
    Secret h;
    {
        const Secret pw = utf16le(password);
        h = Secret(sha1(salt, pw.bytes));
    }
    // The same rounds as in Agile, counter first and then the previous hash, but with a fixed
    // count.
    for (int i = 0; i < kStandardSpinCount; ++i) {
        char counter[4];
        qToLittleEndian<quint32>(static_cast<quint32>(i), counter);
        sha1.rehash(counter, 4, h.bytes);
    }
    // Here the number comes after the hash, the other way round from the loop. It is block number
    // 0, the only one this scheme uses.
    const Secret final_hash(sha1(h.bytes, le32(0)));
    Secret x1(QByteArray(64, '\x36'));
    Secret x2(QByteArray(64, '\x5C'));
    // The 20 hash bytes change only the start of each 64-byte block; the other 44 bytes keep their
    // fill value.
    for (qsizetype i = 0; i < final_hash.bytes.size(); ++i) {
        x1.bytes[i] = static_cast<char>(x1.bytes[i] ^ final_hash.bytes[i]);
        x2.bytes[i] = static_cast<char>(x2.bytes[i] ^ final_hash.bytes[i]);
    }
    // The two hashes together give 40 bytes, enough for the longest key: 128 bits take the first
    // 16, 256 bits the first 32.
    const Secret key((sha1(x1.bytes) + sha1(x2.bytes)).left(static_cast<qsizetype>(key_bits / 8)));

    // In ECB each block stands alone, so the calls below pass an empty IV and may start at any
    // multiple of 16.
    const AesDecryptor cipher(static_cast<int>(key_bits), false);
    const QByteArray verifier = cipher.decrypt(key.bytes, {}, encrypted_verifier);
    const QByteArray expected = cipher.decrypt(key.bytes, {}, encrypted_hash).left(20);
    if (!same_bytes(sha1(verifier), expected))
        throw WrongPasswordError("wrong password");

    const Package package = read_package(cfb, package_entry);
    // The whole length is tested once before any output, so the loop can read each piece without a
    // check of its own.
    const std::size_t padded = (package.declared + 15) & ~quint64{15};
    if (padded > static_cast<std::size_t>(package.encrypted.size()))
        damaged("encrypted package is shorter than its declared size");
    QByteArray plain(kSegment, '\0');
    // A declared size of 5000 gives pieces of 4096 and 904 bytes, the second decrypted as 912.
    for (std::size_t offset = 0; offset < package.declared; offset += kSegment) {
        const std::size_t want = std::min<std::size_t>(kSegment, package.declared - offset);
        const std::size_t whole = (want + 15) & ~std::size_t{15};
        cipher.decrypt(key.bytes, {}, package.encrypted.constData() + offset, whole, plain.data());
        if (offset == 0 && !has_document_signature(plain.constData(), want))
            damaged("the decrypted package is not an Office document");
        sink(plain.constData(), want);
    }
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
}

// ---- Word 97 (.doc) ------------------------------------------------------------------------

// Keys for the 512-byte blocks of a Word document, by block number.
class WordKeys {
public:
    // word_keys returns the derived classes through a pointer to this base, so deleting them needs
    // a virtual destructor.
    virtual ~WordKeys() = default;
    [[nodiscard]] virtual Secret key(std::uint32_t block) const = 0;
};

class Rc4Keys final : public WordKeys {
public:
    // Hashes 16 repetitions of the first 5 bytes of MD5(password) and the salt. With a 16-byte
    // salt that is 16 times 21, or 336 bytes. Only 5 bytes of the result are kept, so the base key
    // has 40 bits.
    Rc4Keys(const QString& password, const QByteArray& salt) {
        const Secret pw = utf16le(password);
        const Secret h0(md5_(pw.bytes));
        QByteArray buffer;
        for (int i = 0; i < 16; ++i)
            buffer += h0.bytes.left(5) + salt;
        const Secret intermediate(std::move(buffer));
        base_ = Secret(md5_(intermediate.bytes).left(5));
    }
    // The block key is the full 16-byte MD5 of the base key and the block number, although the
    // base has only 5 bytes.
    [[nodiscard]] Secret key(std::uint32_t block) const override {
        return Secret(md5_(base_.bytes, le32(block)));
    }

private:
    Digest md5_{"MD5"};
    Secret base_;
};

class CryptoApiKeys final : public WordKeys {
public:
    // One SHA1 over salt and password, with no further rounds, serves as the base for every block
    // key.
    CryptoApiKeys(const QString& password, const QByteArray& salt, int key_bits)
        : key_bytes_(key_bits / 8) {
        const Secret pw = utf16le(password);
        base_ = Secret(sha1_(salt, pw.bytes));
    }
    [[nodiscard]] Secret key(std::uint32_t block) const override {
        // A 128-bit key takes the first 16 of the 20 hash bytes.
        Secret k(sha1_(base_.bytes, le32(block)).left(key_bytes_));
        // A 40-bit key is used as 128 bits with zeros after it.
        if (key_bytes_ == 5)
            k.bytes.append(11, '\0');
        return k;
    }

private:
    Digest sha1_{"SHA1"};
    Secret base_;
    qsizetype key_bytes_;
};

// Decrypts a whole stream in 512-byte blocks, the keystream restarting at each block; the
// first `keep` bytes were never encrypted and stay as they are.
void decrypt_blocks(const WordKeys& keys, QByteArray& data, qsizetype keep) {
    for (qsizetype start = 0; start < data.size(); start += kWordBlock) {
        const qsizetype end = std::min(data.size(), start + kWordBlock);
        // A block that lies wholly in the clear part needs no key.
        if (end <= keep)
            continue;
        const Secret key = keys.key(static_cast<std::uint32_t>(start / kWordBlock));
        Rc4 rc4(key.bytes);
        const qsizetype from = std::max(start, keep);
        // The keystream counts from the start of the block, clear bytes included. With keep at 68,
        // block 0 drops 68 keystream bytes and decrypts bytes 68 to 511.
        rc4.skip(static_cast<std::size_t>(from - start));
        rc4.apply(data.data() + from, static_cast<std::size_t>(end - from));
    }
}

// Picks the key scheme by the version in the header, then tests the password. The returned keys
// have passed that test, since a mismatch throws.
std::unique_ptr<WordKeys> word_keys(const QByteArray& header, const QString& password) {
    const quint16 major = u16(header, 0);
    const quint16 minor = u16(header, 2);
    Secret verifier;
    QByteArray encrypted_hash;
    std::unique_ptr<WordKeys> keys;
    bool md5 = false;
    if (major == 1 && minor == 1) {
        // 4 bytes of version, then salt, encrypted verifier and encrypted hash with 16 bytes each,
        // make 52.
        if (header.size() < 52)
            damaged("RC4 encryption header is cut short");
        keys = std::make_unique<Rc4Keys>(password, header.mid(4, 16));
        verifier = Secret(header.mid(20, 16));
        encrypted_hash = header.mid(36, 16);
        md5 = true;
    } else if (major >= 2 && major <= 4 && minor == 2) {
        // Same layout as the Standard header: its size at 8, its fields from 12 and the verifier
        // behind it.
        const std::uint32_t header_size = u32(header, 8);
        if (header_size < 32 || header_size > 4096)
            damaged("bad RC4 CryptoAPI header size");
        const std::uint32_t alg = u32(header, 12 + 8);
        const std::uint32_t alg_hash = u32(header, 12 + 12);
        std::uint32_t key_bits = u32(header, 12 + 16);
        if ((alg != 0 && alg != 0x6801) || (alg_hash != 0 && alg_hash != 0x8004))
            throw UnsupportedEncryptionError(
                "CryptoAPI encryption other than RC4 is not supported");
        // A key size of 0 in this header stands for 40 bits.
        if (key_bits == 0)
            key_bits = 40;
        if (key_bits < 40 || key_bits > 128 || key_bits % 8)
            damaged("bad RC4 CryptoAPI key size");
        const qsizetype v = 12 + static_cast<qsizetype>(header_size);
        // The hash is 20 bytes here, not filled up to a block as with AES, so the verifier ends at
        // v + 60.
        if (u32(header, v) != 16 || u32(header, v + 36) != 20 || header.size() < v + 60)
            damaged("bad RC4 CryptoAPI verifier");
        keys = std::make_unique<CryptoApiKeys>(password, header.mid(v + 4, 16),
                                               static_cast<int>(key_bits));
        verifier = Secret(header.mid(v + 20, 16));
        encrypted_hash = header.mid(v + 40, 20);
    } else {
        throw UnsupportedEncryptionError("Word encryption version " + std::to_string(major) + "." +
                                         std::to_string(minor) + " is not supported");
    }

    // Verifier and its hash are one keystream under the key of block 0.
    const Secret key = keys->key(0);
    // One Rc4 object must decrypt the verifier first and the hash second, because the hash
    // continues the keystream where the verifier stopped.
    Rc4 rc4(key.bytes);
    rc4.apply(verifier.bytes.data(), static_cast<std::size_t>(verifier.bytes.size()));
    rc4.apply(encrypted_hash.data(), static_cast<std::size_t>(encrypted_hash.size()));
    const Digest digest(md5 ? "MD5" : "SHA1");
    if (!same_bytes(digest(verifier.bytes), encrypted_hash))
        throw WrongPasswordError("wrong password");
    return keys;
}

// Storages nested deeper than this are refused: the copy is built, written and freed by
// recursion over the tree. Embedded objects nest a few levels; a hostile file nests
// tens of thousands.
constexpr int kMaxStorageDepth = 64;

class TreeCopy {
public:
    explicit TreeCopy(const CompoundFile& cfb, std::int64_t budget) : cfb_(cfb), budget_(budget) {}

    void fill(CompoundFileNode& node, std::uint32_t storage, int depth = 0) {
        if (depth > kMaxStorageDepth)
            damaged("storages nest more than " + std::to_string(kMaxStorageDepth) + " deep");
        if (!visited_.insert(storage).second)
            damaged("directory tree loops");
        for (const std::uint32_t index : cfb_.children(storage)) {
            const CompoundFile::Entry& entry = cfb_.entries()[index];
            if (entry.type != CompoundFile::EntryType::Stream &&
                entry.type != CompoundFile::EntryType::Storage)
                continue;
            CompoundFileNode child;
            child.name = entry.name;
            child.storage = entry.type == CompoundFile::EntryType::Storage;
            if (child.storage) {
                child.clsid = entry.clsid;
                fill(child, index, depth + 1);
            } else {
                if (entry.size > static_cast<std::uint64_t>(budget_))
                    damaged("streams claim more data than the file holds");
                budget_ -= static_cast<std::int64_t>(entry.size);
                child.data = cfb_.read_stream(index, static_cast<std::int64_t>(entry.size));
            }
            node.children.push_back(std::move(child));
        }
    }

private:
    const CompoundFile& cfb_;
    std::int64_t budget_;
    std::unordered_set<std::uint32_t> visited_;
};

// Finds a direct child stream by name, ignoring case and passing over storages. The pointer goes
// into node.children and holds only while that list is unchanged.
CompoundFileNode* child_named(CompoundFileNode& node, QStringView name) {
    for (CompoundFileNode& child : node.children) {
        if (!child.storage && QStringView(child.name).compare(name, Qt::CaseInsensitive) == 0)
            return &child;
    }
    return nullptr;
}

// Reads the flags and the encryption header, confirms the password, then copies the whole file
// into a tree, decrypts its streams in place and writes a new compound file.
void decrypt_word(const QString& path, const CompoundFile& cfb, const QString& password,
                  const ByteSink& sink) {
    // The result is used without a test, so the caller must have found this stream already, as
    // decrypt_office does.
    const std::uint32_t document = *cfb.find_stream(u"WordDocument");
    // The first 32 bytes contain both fields needed here, the flags at 0x0A and the header size at
    // 0x0E.
    const QByteArray fib = cfb.read_stream(document, 0x20);
    if (fib.size() < 0x20)
        damaged("WordDocument stream too short for a FIB");
    const quint16 flags = u16(fib, 0x0A);
    if (!(flags & kFibEncrypted))
        throw UnsupportedEncryptionError("the document is not password-protected");
    if (flags & kFibObfuscated)
        throw UnsupportedEncryptionError("XOR obfuscation is not supported");
    const std::uint32_t header_size = u32(fib, 0x0E);
    // A document can hold two table streams; this flag says which one is in use. That stream
    // begins with the encryption header.
    const QStringView table_name = (flags & kFibWhichTable) ? u"1Table" : u"0Table";
    const auto table = cfb.find_stream(table_name);
    if (!table)
        damaged("the table stream is missing");
    if (header_size < 8 || header_size > cfb.entries()[*table].size || header_size > 65536)
        damaged("bad encryption header size in the FIB");
    // Throws on a wrong password, before the tree is copied.
    const std::unique_ptr<WordKeys> keys =
        word_keys(cfb.read_stream(*table, header_size), password);

    QFile file(path);
    // Streams cannot hold more data than the file that contains them, so its size is the budget
    // for the copy.
    const std::int64_t budget = file.size();
    CompoundFileNode root;
    root.storage = true;
    root.clsid = cfb.entries().front().clsid;
    TreeCopy(cfb, budget).fill(root, CompoundFile::kRoot);

    CompoundFileNode* word = child_named(root, u"WordDocument");
    CompoundFileNode* table_node = child_named(root, table_name);
    // The size test also guarantees that the two header fields changed below lie inside the data.
    if (!word || !table_node || word->data.size() < kFibClearBytes)
        damaged("the document streams are missing");
    // Each stream counts its blocks from 0 but has its own clear start: 68 bytes here, the
    // encryption header in the table stream, nothing in Data.
    decrypt_blocks(*keys, word->data, kFibClearBytes);
    decrypt_blocks(*keys, table_node->data, static_cast<qsizetype>(header_size));
    // The Data stream is optional, so its absence is not an error.
    if (CompoundFileNode* data = child_named(root, u"Data"))
        decrypt_blocks(*keys, data->data, 0);

    // The copy is no longer protected: clear fEncrypted and the header size it announced.
    qToLittleEndian<quint16>(static_cast<quint16>(flags & ~kFibEncrypted),
                             word->data.data() + 0x0A);
    qToLittleEndian<quint32>(0, word->data.data() + 0x0E);

    // The file is complete in memory before the sink sees its first byte, so a failure up to here
    // delivers nothing.
    const QByteArray out = write_compound_file(root);
    sink(out.constData(), static_cast<std::size_t>(out.size()));
}

} // namespace

// Tells the formats apart by the first 8 bytes and then by stream names. Exceptions from the
// chosen path and from the sink pass through to the caller.
void decrypt_office(const QString& path, const QString& password, const ByteSink& sink) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InvalidData("cannot open the file: " + file.errorString().toStdString());
    const QByteArray head = file.read(8);
    file.close();
    // An unencrypted .docx or .xlsx is a plain ZIP file, while an encrypted one is wrapped in a
    // compound file. A ZIP signature therefore means there is no password to remove.
    if (head.startsWith("PK\x03\x04") || head.startsWith("PK\x05\x06"))
        throw UnsupportedEncryptionError("the document is not password-protected");
    if (!CompoundFile::has_signature(head))
        damaged("not an Office document");

    const CompoundFile cfb(path);
    const auto info = cfb.find_stream(u"EncryptionInfo");
    const auto package = cfb.find_stream(u"EncryptedPackage");
    // Both streams are needed: one describes the encryption, the other holds the document.
    if (info && package) {
        const QByteArray bytes = cfb.read_stream(*info, kMaxInfoBytes);
        const quint16 major = u16(bytes, 0);
        const quint16 minor = u16(bytes, 2);
        // The version pair selects the scheme: 4.4 is Agile, 2.2 to 4.2 Standard, and 3.3 or 4.3
        // Extensible, which is refused by name.
        if (major == 4 && minor == 4)
            return decrypt_agile(bytes, cfb, *package, password, sink);
        if (major >= 2 && major <= 4 && minor == 2)
            return decrypt_standard(bytes, cfb, *package, password, sink);
        if ((major == 3 || major == 4) && minor == 3)
            throw UnsupportedEncryptionError("Extensible encryption is not supported");
        throw UnsupportedEncryptionError("encryption version " + std::to_string(major) + "." +
                                         std::to_string(minor) + " is not supported");
    }
    // Without a package, the file is an older binary document, in which the encryption sits inside
    // the Word streams.
    if (cfb.find_stream(u"WordDocument"))
        return decrypt_word(path, cfb, password, sink);
    if (cfb.find_stream(u"Workbook") || cfb.find_stream(u"Book"))
        throw UnsupportedEncryptionError("encrypted workbooks are not supported");
    damaged("no Word or Excel document inside the Compound File");
}

} // namespace scrivara
