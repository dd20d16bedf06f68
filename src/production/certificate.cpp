/*
 * Turns a production record into signed facts, the facts into a PDF, and a PDF back into a
 * verdict. A record becomes an ordered list of facts, which is signed as a whole and fact by fact,
 * wrapped in XMP and sent with the page's lines and a data matrix to a child process, whose output
 * is stored as a new file. Checking runs the other way: the facts are cut out of the PDF's bytes
 * and their signatures tried against a public key. Both directions build the signed bytes with the
 * same helpers, so changing those helpers makes certificates already written fail.
 */
#include "production/certificate.h"

#include "production/certificate_pdf.h"
#include "production/label.h"

#include "platform/file_descriptor.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace ssi::production {

namespace {

// The facts every certificate has, in the page's order.
struct FactName {
  // Part of the signed bytes: a renamed key no longer matches the key in certificates already
  // written.
  const char *key;
  // Not signed, but factsNotOnPage looks for this exact wording on the page, so a new wording
  // makes older pages seem to lack the fact.
  const char *label;
};
// certificateFacts pairs this table with its list of values by position, so an entry added or
// moved here needs the same change there.
constexpr std::array kFactNames{
    FactName{"serial", "Serial number"},
    FactName{"part", "Part"},
    FactName{"revision", "Revision"},
    FactName{"device", "Device type"},
    FactName{"before", "Configuration found"},
    FactName{"written", "Configuration written and read back"},
    FactName{"station", "Station"},
    FactName{"operator", "Operator"},
    FactName{"time", "Time (UTC)"},
    FactName{"tool_version", "Tool version"},
    FactName{"file_sha256", "Parameter file SHA-256"},
    FactName{"record", "Record"},
};
// verifyFacts refuses another number as damaged before it tries a signature.
constexpr int kFormat = 1;
// The base64 text between the two markers cannot contain '<', so the first closing marker after an
// opening one is its end.
constexpr char kXmpOpen[] = "<ssi:signed>";
constexpr char kXmpClose[] = "</ssi:signed>";

// A key not in the table, as an added fact may have, is shown as it stands, so a verdict can still
// name it.
QString labelOf(const QString &key) {
  for (const FactName &n : kFactNames) {
    if (key == QLatin1String(n.key)) {
      return QLatin1String(n.label);
    }
  }
  return key;
}

// sodium_init may be called again: it returns 1 when the library is already started, and below
// zero on failure alone.
bool sodiumReady(QString &error) {
  if (sodium_init() < 0) {
    error = QStringLiteral("libsodium could not be started");
    return false;
  }
  return true;
}

// A new file of mode, never over an existing one nor through a link; removed again when it
// cannot be written whole.
bool writeExclusive(const QString &path, const char *data, std::size_t size, mode_t mode,
                    QString &error) {
  const QByteArray name = QFile::encodeName(path);
  // O_EXCL makes the test for an existing file and its creation one step, so nothing can slip in
  // between them.
  Descriptor fd(
      ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) {
    error = errno == EEXIST ? QStringLiteral("%1 exists already: it is left as it is").arg(path)
                            : QStringLiteral("cannot make %1: %2").arg(path, systemError());
    return false;
  }
  // The umask may have taken bits away, never added them: the mode is as asked either way.
  if (::fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), data, size) || ::fsync(fd.get()) != 0 ||
      !fd.close()) {
    // The reason is put into words before the unlink, a further system call that may set errno
    // itself.
    error = QStringLiteral("cannot write %1: %2").arg(path, systemError());
    ::unlink(name.constData());
    return false;
  }
  return true;
}

// A configuration in words, short enough for one line of the page: "multiturn24, gray code, full
// scale 8192, 4096 turns", then whether it was programmed and what could not be read, if known.
QString configurationWords(const QJsonObject &o) {
  // Takes the JSON of a configuration found as well as the object writtenText builds, so both
  // lines of the page use the same words. A key that is absent adds nothing, except for the
  // device, which comes first in any case.
  QStringList words;
  const QJsonValue device = o.value(QLatin1String("device"));
  // A device or code without a name is stored as a number: 7 becomes "type 7" here and "output
  // code 7" below.
  words << (device.isString() ? device.toString()
                              : QStringLiteral("type %1").arg(device.toInteger()));
  if (const QJsonValue code = o.value(QLatin1String("output_code")); !code.isUndefined()) {
    words << (code.isString() ? code.toString() + QStringLiteral(" code")
                              : QStringLiteral("output code %1").arg(code.toInteger()));
  }
  if (const QJsonValue scale = o.value(QLatin1String("full_scale")); !scale.isUndefined()) {
    words << QStringLiteral("full scale %1").arg(scale.toInteger());
  }
  if (const QJsonValue turns = o.value(QLatin1String("turns")); !turns.isUndefined()) {
    words << QStringLiteral("%1 turns").arg(turns.toInteger());
  }
  if (const QJsonValue programmed = o.value(QLatin1String("programmed"));
      !programmed.isUndefined()) {
    words << QLatin1String(programmed.toBool() ? "programmed" : "not programmed");
  }
  // An absent key gives an empty array, so a configuration read in full says nothing about it.
  if (const QJsonArray notRead = o.value(QLatin1String("not_read")).toArray(); !notRead.isEmpty()) {
    QStringList names;
    for (const auto &n : notRead) {
      names << n.toString();
    }
    words << QStringLiteral("not read: ") + names.join(QLatin1Char(' '));
  }
  return words.join(QStringLiteral(", "));
}

// Text that is empty, does not parse or is no JSON object comes out as an empty object, and so as
// "not read".
QString beforeText(const Record &r) {
  const QJsonObject o = QJsonDocument::fromJson(r.before.toUtf8()).object();
  return o.isEmpty() ? QStringLiteral("not read") : configurationWords(o);
}

// Sets no "programmed" and no "not_read", so the words end with the scale or, when the record has
// them, the turns.
QString writtenText(const Record &r) {
  QJsonObject o;
  o.insert(QStringLiteral("device"), r.deviceType);
  o.insert(QStringLiteral("output_code"), r.outputCode);
  o.insert(QStringLiteral("full_scale"), static_cast<qint64>(r.fullScale));
  if (r.turns) {
    o.insert(QStringLiteral("turns"), *r.turns);
  }
  return configurationWords(o);
}

// The bytes signed for one fact, such as ["serial","A1"]. With the key inside, a signature cannot
// be moved to another fact of equal value, and the JSON quoting keeps key and value from running
// into each other.
QByteArray factMessage(const QString &key, const QString &value) {
  return QJsonDocument(QJsonArray{key, value}).toJson(QJsonDocument::Compact);
}

// The sizes are compared first because libsodium takes bare pointers and reads 64 bytes of
// signature and 32 of key whatever the arrays hold.
bool signatureHolds(const QByteArray &signature, const QByteArray &message,
                    const QByteArray &publicKey) {
  return signature.size() == crypto_sign_BYTES && publicKey.size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_sign_verify_detached(
             reinterpret_cast<const unsigned char *>(signature.constData()),
             reinterpret_cast<const unsigned char *>(message.constData()),
             static_cast<unsigned long long>(message.size()),
             reinterpret_cast<const unsigned char *>(publicKey.constData())) == 0;
}

// A value that is no string or no valid base64 becomes an empty array, which signatureHolds then
// refuses by its size.
QByteArray fromBase64(const QJsonValue &v) {
  const auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  return decoded ? *decoded : QByteArray();
}

} // namespace

// Gives the same twelve keys for each record: what is unknown becomes an empty value or words
// saying so, not a missing fact.
CertificateFacts certificateFacts(const Record &r, Written written) {
  const QString record = r.run.isEmpty() ? QStringLiteral("not recorded") : labelFacts(r).recordId;
  // In the order of kFactNames, one value for each entry: the loop below joins the two by index.
  const QStringList values{
      r.serial,
      r.part,
      r.revision ? QString::number(*r.revision) : QString(),
      r.deviceType,
      beforeText(r),
      written == Written::ReadBack ? writtenText(r) : QStringLiteral("nothing written"),
      r.station,
      r.operatorName,
      r.time.toUTC().toString(Qt::ISODateWithMs),
      r.toolVersion,
      r.fileSha256,
      record,
  };
  CertificateFacts facts;
  for (std::size_t i = 0; i < kFactNames.size(); ++i) {
    facts.append({QLatin1String(kFactNames[i].key), QLatin1String(kFactNames[i].label),
                  values[static_cast<qsizetype>(i)]});
  }
  return facts;
}

// Both signedFacts and verifyFacts sign or check exactly these bytes. The order of the list does
// not matter, since the object sorts by key; if a key came twice, the last value would count.
QByteArray canonicalFacts(const CertificateFacts &facts) {
  QJsonObject o; // keeps its keys sorted
  for (const CertificateFact &f : facts) {
    o.insert(f.key, f.value);
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

SigningKey::SigningKey() = default;

// sodium_free wipes the memory before releasing it and accepts null, so load can drop a key whose
// memory was never obtained.
SigningKey::~SigningKey() { sodium_free(secret_); }

std::unique_ptr<SigningKey> SigningKey::load(const QString &path, QString &error) {
  if (!sodiumReady(error)) {
    return nullptr;
  }
  // With O_NOFOLLOW a link as the last part of the path fails with ELOOP, which gets a message of
  // its own below.
  Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    error = errno == ELOOP
                ? QStringLiteral("the signing key %1 is a link: give the file itself").arg(path)
                : QStringLiteral("cannot open the signing key %1: %2").arg(path, systemError());
    return nullptr;
  }
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the file checked is the one that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = QStringLiteral("the signing key %1 is not a file").arg(path);
    return nullptr;
  }
  // 077 covers the rights of group and others: mode 0640 leaves 040 and is refused, 0600 leaves 0
  // and passes.
  if ((st.st_mode & 077) != 0) {
    error = QStringLiteral("the signing key %1 may be read by others (mode %2): it is not used; "
                           "make it the owner's alone with: chmod 600 %1")
                .arg(path)
                .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
    return nullptr;
  }
  // The file's text is read into guarded memory and wiped, never into a QByteArray.
  constexpr std::size_t kMaxText = 256;
  // A 64-byte secret key is 88 characters of base64, so 256 leaves room for line ends and spaces.
  auto *text = static_cast<char *>(sodium_malloc(kMaxText));
  std::unique_ptr<SigningKey> key(new SigningKey());
  key->secret_ = static_cast<unsigned char *>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (text == nullptr || key->secret_ == nullptr) {
    sodium_free(text);
    error = QStringLiteral("no memory for the signing key");
    return nullptr;
  }
  std::size_t got = 0;
  // A read may return less than asked, so it is repeated until the end of the file, a full buffer
  // or an error; one broken off by a signal is tried again. What came in is judged by the decoding
  // below.
  while (got < kMaxText) {
    const ssize_t n = ::read(fd.get(), text + got, kMaxText - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::size_t length = 0;
  // A full buffer is refused, since the file may go on beyond it. Line ends and spaces are
  // skipped, and any other stray character fails the decoding. The length test catches valid
  // base64 that is too short, such as the 32 bytes of a public key.
  const bool decoded =
      got < kMaxText &&
      sodium_base642bin(key->secret_, crypto_sign_SECRETKEYBYTES, text, got, "\r\n ", &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
      length == crypto_sign_SECRETKEYBYTES;
  // Wiped before the result is looked at, so the text is gone on both ways out.
  sodium_free(text);
  if (!decoded) {
    error = QStringLiteral("%1 holds no signing key (make one with: ssi-cli certificate key "
                           "FILE)")
                .arg(path);
    return nullptr;
  }
  return key;
}

QByteArray SigningKey::sign(const QByteArray &message) const {
  // An Ed25519 signature has a fixed size, so its length is not asked for (the nullptr below).
  QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
  crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<unsigned long long>(message.size()), secret_);
  return signature;
}

// The secret file is made first and taken away again if the public one fails. Either way both
// memory blocks are released before the function returns.
bool makeSigningKeyPair(const QString &path, QString &error) {
  if (!sodiumReady(error)) {
    return false;
  }
  const QString publicPath = path + QStringLiteral(".pub");
  struct stat st {};
  // Looked at before a key is made, so the usual clash leaves no trace. lstat also finds a link
  // that points nowhere, where stat would report nothing there.
  if (::lstat(QFile::encodeName(publicPath).constData(), &st) == 0) {
    error = QStringLiteral("%1 exists already: it is left as it is").arg(publicPath);
    return false;
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  auto *secret = static_cast<unsigned char *>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  // The macro counts the closing zero: 88 characters and 1 make 89.
  constexpr std::size_t kTextSize =
      sodium_base64_ENCODED_LEN(crypto_sign_SECRETKEYBYTES, sodium_base64_VARIANT_ORIGINAL);
  auto *text = static_cast<char *>(sodium_malloc(kTextSize + 1));
  if (secret == nullptr || text == nullptr) {
    sodium_free(secret);
    sodium_free(text);
    error = QStringLiteral("no memory for the signing key");
    return false;
  }
  crypto_sign_keypair(publicKey.data(), secret);
  sodium_bin2base64(text, kTextSize, secret, crypto_sign_SECRETKEYBYTES,
                    sodium_base64_VARIANT_ORIGINAL);
  // The newline takes the place of the closing zero, so the text is no longer a C string and its
  // length, 89 with the newline, is passed along.
  const std::size_t length = std::strlen(text);
  text[length] = '\n';
  // 0600 is what load asks for; a wider mode would make a key that load refuses.
  const bool secretWritten = writeExclusive(path, text, length + 1, 0600, error);
  sodium_free(secret);
  sodium_free(text);
  if (!secretWritten) {
    return false;
  }
  const QByteArray publicText =
      QByteArray(reinterpret_cast<const char *>(publicKey.data()), publicKey.size()).toBase64() +
      '\n';
  if (!writeExclusive(publicPath, publicText.constData(),
                      static_cast<std::size_t>(publicText.size()), 0644, error)) {
    // A secret key without its public half signs what nobody can check.
    ::unlink(QFile::encodeName(path).constData());
    return false;
  }
  return true;
}

QByteArray loadPublicKey(const QString &path, QString &error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read the public key %1: %2").arg(path, file.errorString());
    return {};
  }
  // Surrounding space, such as the newline makeSigningKeyPair writes, is trimmed before the strict
  // decoding. The size test then turns away other base64, such as a secret key file given by
  // mistake, which decodes to 64 bytes and not 32.
  const auto key = QByteArray::fromBase64Encoding(file.read(1024).trimmed(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
  if (!key || key.decoded.size() != crypto_sign_PUBLICKEYBYTES) {
    error = QStringLiteral("%1 holds no public key").arg(path);
    return {};
  }
  return *key;
}

// Signs twice over, because the two kinds of signature answer different questions in verifyFacts:
// the one over the whole decides, those of the single facts explain a refusal.
QByteArray signedFacts(const CertificateFacts &facts, const SigningKey &key) {
  QJsonObject values;
  QJsonObject signatures;
  for (const CertificateFact &f : facts) {
    values.insert(f.key, f.value);
    signatures.insert(f.key, QString::fromLatin1(key.sign(factMessage(f.key, f.value)).toBase64()));
  }
  QJsonObject o;
  o.insert(QStringLiteral("format"), kFormat);
  o.insert(QStringLiteral("facts"), values);
  // The whole: no fact taken away, added, or brought over from another certificate.
  o.insert(QStringLiteral("signature"),
           QString::fromLatin1(key.sign(canonicalFacts(facts)).toBase64()));
  // Each fact on its own, so that a changed one can be named.
  o.insert(QStringLiteral("fact_signatures"), signatures);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray certificateXmp(const QByteArray &signedFacts) {
  // The facts go in as base64, so no character of a serial number or name needs escaping in the
  // XML.
  return QByteArrayLiteral("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                           "<rdf:Description rdf:about=\"\" "
                           "xmlns:ssi=\"urn:ssi-programmer:certificate:1\">\n") +
         kXmpOpen + signedFacts.toBase64() + kXmpClose +
         QByteArrayLiteral("\n</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n"
                           "<?xpacket end=\"r\"?>");
}

// Searches the raw bytes without reading the PDF's structure, so the metadata must be stored
// uncompressed to be found.
std::optional<QByteArray> embeddedFacts(const QByteArray &pdf, QString &error) {
  QList<QByteArray> found;
  for (qsizetype at = pdf.indexOf(kXmpOpen); at >= 0; at = pdf.indexOf(kXmpOpen, at + 1)) {
    const qsizetype begin = at + static_cast<qsizetype>(std::strlen(kXmpOpen));
    const qsizetype end = pdf.indexOf(kXmpClose, begin);
    // An opening marker without a closing one ends the search; what was found before it still
    // counts.
    if (end < 0) {
      break;
    }
    const QByteArray text = pdf.mid(begin, end - begin);
    // The same text found twice counts once, so a PDF that merely repeats its metadata is
    // accepted.
    if (!found.contains(text)) {
      found << text;
    }
  }
  if (found.isEmpty()) {
    error = QStringLiteral("it holds no signed facts: it is no certificate of this program");
    return std::nullopt;
  }
  // With differing sets there is no telling which belongs to the page, so none is chosen.
  if (found.size() > 1) {
    error = QStringLiteral("it holds %1 different sets of facts: it was edited").arg(found.size());
    return std::nullopt;
  }
  const auto decoded =
      QByteArray::fromBase64Encoding(found.first(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) {
    error = QStringLiteral("its signed facts are damaged");
    return std::nullopt;
  }
  return *decoded;
}

// Ends in one of three ways: valid, a list of changed facts, or a problem in words when no single
// fact can be blamed.
Verdict verifyFacts(const QByteArray &signedFacts, const QByteArray &publicKey) {
  Verdict v;
  const QJsonObject o = QJsonDocument::fromJson(signedFacts).object();
  const QJsonObject values = o.value(QLatin1String("facts")).toObject();
  const QJsonObject signatures = o.value(QLatin1String("fact_signatures")).toObject();
  // Broken JSON gives an empty object, whose format reads as 0, so it ends here too.
  if (o.value(QLatin1String("format")).toInt() != kFormat || values.isEmpty()) {
    v.problem = QStringLiteral("its signed facts are damaged");
    return v;
  }
  // The page's order for the known facts, then any other.
  QStringList keys;
  for (const FactName &n : kFactNames) {
    // Keys are taken from the signatures as well as the values: a fact that was deleted while its
    // signature stayed is still listed, and is named as changed below.
    if (values.contains(QLatin1String(n.key)) || signatures.contains(QLatin1String(n.key))) {
      keys << QLatin1String(n.key);
    }
  }
  for (const QString &k : values.keys() + signatures.keys()) {
    if (!keys.contains(k)) {
      keys << k;
    }
  }
  for (const QString &k : keys) {
    if (values.contains(k)) {
      v.facts.append({k, labelOf(k), values.value(k).toString()});
    }
  }
  // The signature over the whole settles it; the single ones are not looked at when it holds.
  if (signatureHolds(fromBase64(o.value(QLatin1String("signature"))), canonicalFacts(v.facts),
                     publicKey)) {
    v.valid = true;
    return v;
  }
  for (const QString &k : keys) {
    // A fact has changed when its value is gone, is no string, or does not fit its own signature.
    // An added fact without a signature fails the last test.
    if (!values.contains(k) || !values.value(k).isString() ||
        !signatureHolds(fromBase64(signatures.value(k)), factMessage(k, values.value(k).toString()),
                        publicKey)) {
      v.changed << labelOf(k);
    }
  }
  // When not one fact fits, the key is the likelier cause, so the list is emptied and the key
  // named instead. With one of twelve failing, the list keeps that one label and the problem stays
  // empty.
  if (v.changed.size() == keys.size()) {
    v.changed.clear();
    v.problem = QStringLiteral("it was not signed with this public key");
  } else if (v.changed.isEmpty()) {
    v.problem = QStringLiteral("its facts were put together from other certificates");
  }
  return v;
}

// Compares whole lines, with runs of white space made one space on both sides: "Serial number: 12"
// is not taken as shown by a line reading "Serial number: 123". An empty value is looked for as
// its label and colon alone.
QStringList factsNotOnPage(const CertificateFacts &facts, const QString &pageText) {
  QStringList lines;
  for (const QString &line : pageText.split(QLatin1Char('\n'))) {
    lines << line.simplified();
  }
  QStringList missing;
  for (const CertificateFact &f : facts) {
    if (!lines.contains((f.label + QStringLiteral(": ") + f.value).simplified())) {
      missing << f.label;
    }
  }
  return missing;
}

// Gives the page as JSON, or an empty array with the reason in error when the data matrix cannot
// be made; write relies on empty meaning failure.
QByteArray certificatePage(const CertificateFacts &facts, const QByteArray &xmp, QString &error,
                           const QString &creator) {
  QString serial;
  QString record;
  QJsonArray lines;
  for (const CertificateFact &f : facts) {
    lines.append(QJsonArray{f.label, f.value});
    if (f.key == QLatin1String("serial")) {
      serial = f.value;
    } else if (f.key == QLatin1String("record")) {
      record = f.value;
    }
  }
  // The symbol carries the values of the facts themselves, so it agrees with the lines printed
  // beside it.
  LabelFacts symbolFacts;
  symbolFacts.serial = serial;
  symbolFacts.recordId = record;
  const auto symbol = dataMatrix(labelSymbolData(symbolFacts), error);
  if (!symbol) {
    return {};
  }
  QString dark;
  // One character for each module, '1' for a dark one, which keeps the JSON shorter than an array
  // of booleans.
  dark.reserve(static_cast<qsizetype>(symbol->dark.size()));
  for (const bool d : symbol->dark) {
    dark += QLatin1Char(d ? '1' : '0');
  }
  QJsonObject page;
  page.insert(QStringLiteral("title"), QStringLiteral("Certificate of programming"));
  page.insert(QStringLiteral("pdf_title"), QStringLiteral("Certificate of %1").arg(serial));
  page.insert(QStringLiteral("creator"), creator);
  page.insert(QStringLiteral("lines"), lines);
  page.insert(QStringLiteral("matrix"), QJsonObject{{QStringLiteral("rows"), symbol->rows},
                                                    {QStringLiteral("columns"), symbol->columns},
                                                    {QStringLiteral("dark"), dark}});
  page.insert(QStringLiteral("xmp"), QString::fromUtf8(xmp));
  return QJsonDocument(page).toJson(QJsonDocument::Compact);
}

QString certificateFileName(const Record &record) {
  // Serial "A/1", run "0123456789abcdef" and attempt 2 give "A_1_01234567-2.pdf". Serials that
  // become alike here are told apart by run and attempt, and if the whole name is taken,
  // writeNewFile refuses it. The cut to 100 characters bounds the serial's share of the name.
  QString name = record.serial.left(100);
  for (QChar &c : name) {
    const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                       (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                       (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
                       c == QLatin1Char('_') || c == QLatin1Char('.');
    if (!plain) {
      c = QLatin1Char('_');
    }
  }
  // A name of dots alone would be this folder or the one above; none starts hidden.
  if (name.startsWith(QLatin1Char('.'))) {
    name[0] = QLatin1Char('_');
  }
  if (name.isEmpty()) {
    name = QStringLiteral("encoder");
  }
  return QStringLiteral("%1_%2-%3.pdf").arg(name, record.run.left(8)).arg(record.attempt);
}

bool writeNewFile(const QString &path, const QByteArray &bytes, QString &error) {
  return writeExclusive(path, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0644,
                        error);
}

// One certificate on its way, from write to its outcome. The handlers of its process and timer
// hold a reference to it, so it must stay at its address while they can run.
struct CertificateWriter::Job {
  Record record;
  std::function<void(const QString &, const QString &)> done;
  QProcess process;
  std::unique_ptr<Timer> timeout;
  // Set once the outcome is known or the writer is being destroyed; from then on done is not
  // called, and the next write may drop the job.
  bool over = false;

  // The first outcome wins. After a timeout the killed process still reports its end, and that
  // second call stops at the test.
  void finish(const QString &path, const QString &error) {
    if (over) {
      return;
    }
    over = true;
    timeout->setEnabled(false);
    done(path, error);
  }
};

// The key must not be null: write signs with it unchecked.
CertificateWriter::CertificateWriter(Settings settings, std::unique_ptr<SigningKey> key,
                                     TimerFactory &timers)
    : settings_(std::move(settings)), key_(std::move(key)), timers_(timers) {}

CertificateWriter::~CertificateWriter() {
  // Jobs still running are given up without calling done. Their signals are cut before the kill,
  // so no handler reaches into a writer half destroyed, and each process gets up to a second to
  // end.
  for (auto &job : jobs_) {
    job->over = true;
    job->process.disconnect();
    job->process.kill();
    job->process.waitForFinished(1000);
  }
}

void CertificateWriter::write(const Record &record,
                              std::function<void(const QString &, const QString &)> done) {
  // Finished jobs are dropped here and not in finish, which runs inside a signal or timer handler
  // of the very job it would destroy.
  jobs_.remove_if([](const std::unique_ptr<Job> &j) { return j->over; });
  auto job = std::make_unique<Job>();
  Job &j = *job;
  j.record = record;
  j.done = std::move(done);
  j.timeout = timers_.createTimer();
  jobs_.push_back(std::move(job));

  const CertificateFacts facts = certificateFacts(record);
  QString error;
  // Signing happens in this process: the child gets the finished signatures on its input, not the
  // key.
  const QByteArray page = certificatePage(facts, certificateXmp(signedFacts(facts, *key_)), error);
  if (page.isEmpty()) {
    j.finish({}, error);
    return;
  }
  j.timeout->setInterval(settings_.timeoutMs);
  // The kill does not wait for the process to end; finish reports the timeout at once.
  j.timeout->setHandler([&j, this] {
    j.process.kill();
    j.finish({}, QStringLiteral("the PDF writer did not finish within %1 s")
                     .arg(settings_.timeoutMs / 1000));
  });
  QObject::connect(&j.process, &QProcess::errorOccurred, [&j](QProcess::ProcessError e) {
    // A process that never started sends no finished signal, so this is its one report. Other
    // errors, such as a crash, are left to the handler below.
    if (e == QProcess::FailedToStart) {
      j.finish({}, QStringLiteral("the PDF writer did not start: %1").arg(j.process.errorString()));
    }
  });
  QObject::connect(
      &j.process, &QProcess::finished, [&j, this](int code, QProcess::ExitStatus status) {
        const QByteArray pdf = j.process.readAllStandardOutput();
        // An exit status of 0 with no output also counts as a failure, so no empty certificate is
        // stored.
        if (status != QProcess::NormalExit || code != 0 || pdf.isEmpty()) {
          const QString said = QString::fromLocal8Bit(j.process.readAllStandardError()).trimmed();
          // Of several lines of error output the last is passed on, and the exit status when there
          // are none.
          j.finish({}, QStringLiteral("the PDF writer failed: %1")
                           .arg(said.isEmpty() ? QStringLiteral("exit status %1").arg(code)
                                               : said.split(QLatin1Char('\n')).last()));
          return;
        }
        const QString path = QDir(settings_.folder).filePath(certificateFileName(j.record));
        QString why;
        if (!writeNewFile(path, pdf, why)) {
          j.finish({}, why);
          return;
        }
        j.finish(path, {});
      });
  // Armed before the start, so that a start that fails at once finds the timer running and finish
  // turns it off for good.
  j.timeout->setEnabled(true);
  j.process.start(settings_.program, {QLatin1String(kCertificatePdfWriterArgument)});
  j.process.write(page);
  // Closes the child's input once the buffered page has been sent, which tells the child that the
  // page is complete.
  j.process.closeWriteChannel();
}

} // namespace ssi::production
