// Utilities of the tray: placeholder tokens, the environment object, the
// e-mail pattern, gzip, and pictures from files, resources, the web and Base64.

#include "tray_resources.h"
#include "tray_test_app.h"
#include "tray_utils.h"

#include "agent-common/tray_frame.h"
#include "support/noise_image.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <zlib.h>

using namespace Corvanta::Tray;
using Corvanta::Test::noiseImage;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::TempDir;

namespace {

QByteArray gunzip(const QByteArray& data)
{
    z_stream s{};
    inflateInit2(&s, 31);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    s.avail_in = static_cast<uInt>(data.size());
    QByteArray out;
    char buf[4096];
    int r = Z_OK;
    do {
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof(buf);
        r = inflate(&s, Z_NO_FLUSH);
        out.append(buf, static_cast<int>(sizeof(buf) - s.avail_out));
    } while (r == Z_OK);
    inflateEnd(&s);
    return r == Z_STREAM_END ? out : QByteArray("<broken>");
}

QByteArray pngBytes(int w, int h, QColor color)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool isRedFrame(const QImage& image)
{
    return image.size() == QSize(16, 16) && image.pixelColor(1, 1) == QColor(Qt::red) &&
           image.pixelColor(14, 14) == QColor(Qt::red) && image.pixelColor(14, 1) == QColor(Qt::red) &&
           image.pixelColor(0, 0).alpha() == 0 && image.pixelColor(8, 8).alpha() == 0 &&
           image.pixelColor(15, 15).alpha() == 0;
}

} // namespace

TEST(TrayPlaceholders, TokensExpandAsConfiguredTextsExpect)
{
    TempDir home;
    ScopedEnv user("USER", "alice");
    ScopedEnv homeVar("HOME", home.path().c_str());
    ScopedEnv unset("VRBAR_TEST_UNSET", nullptr);
    ScopedEnv secret("VRBAR_TEST_SECRET", "s3cr3t");
    const QString host = QHostInfo::localHostName();
    const QString homeDir = QString::fromStdString(home.path());
    struct Case {
        QString text;
        QString expected;
    } cases[] = {
        {"mailto:${USERNAME}@${HOSTNAME}", "mailto:alice@" + host},
        {"${USERNAME}-${USERNAME}", "alice-alice"},
        {"${USER NAME} stays", "${USER NAME} stays"},
        {"${HOME}/x", homeDir + "/x"},
        {"${VRBAR_TEST_UNSET}", "${VRBAR_TEST_UNSET}"},
        // Variables outside the allow-list never leave through a URL.
        {"https://x/?k=${VRBAR_TEST_SECRET}", "https://x/?k=${VRBAR_TEST_SECRET}"},
        {"${USER}", "alice"},
        {"no tokens", "no tokens"},
        {"${user}", "${user}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expandPlaceholders(c.text).toStdString(), c.expected.toStdString()) << c.text.toStdString();
}

TEST(TrayPlaceholders, TimestampAndAddressTokens)
{
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d-\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                    .match(expandPlaceholders("${TIMESTAMP}"))
                    .hasMatch());
    const QString ips = expandPlaceholders("${IP_ADDR}");
    EXPECT_TRUE(ips.startsWith('[') && ips.endsWith(']')) << ips.toStdString();
    EXPECT_FALSE(ips.contains("127.0.0.1"));

    using A = QHostAddress;
    EXPECT_EQ(ipAddressListText({A("127.0.0.1"), A("192.168.1.5"), A("::1"), A("fe80::1")}), "[192.168.1.5]");
    EXPECT_EQ(ipAddressListText({A("127.0.0.1")}), "[]");
    EXPECT_EQ(ipAddressListText({}), "[]");
    EXPECT_EQ(ipAddressListText({A("10.0.0.1"), A("127.0.0.1"), A("10.0.0.2")}), "[10.0.0.1 10.0.0.2]");
}

TEST(TrayEnvironment, EntriesFactsAndAllowList)
{
    HostFacts facts{"pc1", "Debian GNU/Linux 12", "4", "x86_64", "", "alice"};
    const QStringList entries{"B=x=y", "A=C:\\Users\\bob", "=hidden", "EMPTY=", "OS=overwritten", "TOKEN=abc"};
    QJsonObject env = environmentObject(entries, facts);
    EXPECT_EQ(env.value("B").toString(), "x");
    EXPECT_EQ(env.value("A").toString(), "C:/Users/bob");
    EXPECT_TRUE(env.contains("EMPTY"));
    EXPECT_EQ(env.value("EMPTY").toString(), "");
    EXPECT_FALSE(env.contains(""));
    EXPECT_EQ(env.value("OS").toString(), "Debian GNU/Linux 12");
    EXPECT_EQ(env.value("COMPUTERNAME").toString(), "pc1");
    EXPECT_EQ(env.value("NUMBER_OF_PROCESSORS").toString(), "4");
    EXPECT_EQ(env.value("PROCESSOR_ARCHITECTURE").toString(), "x86_64");
    EXPECT_EQ(env.value("USERDOMAIN").toString(), "localhost");
    EXPECT_EQ(env.value("USERNAME").toString(), "alice");
    EXPECT_EQ(env.value("TOKEN").toString(), "abc");

    facts.domainName = "corp";
    EXPECT_EQ(environmentObject(entries, facts).value("USERDOMAIN").toString(), "corp");

    const QJsonObject limited = environmentObject({"HOME=/home/a", "TOKEN=abc", "AWS_SECRET=x"}, facts, {"HOME"});
    EXPECT_EQ(limited.value("HOME").toString(), "/home/a");
    EXPECT_FALSE(limited.contains("TOKEN"));
    EXPECT_FALSE(limited.contains("AWS_SECRET"));
    EXPECT_EQ(limited.size(), 7);
}

TEST(TrayEnvironment, HelpRequestEnvironmentCarriesOnlyAllowListedVariables)
{
    ScopedEnv token("VRBAR_TEST_API_TOKEN", "tok");
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    const QJsonObject env = helpRequestEnvironment();
    EXPECT_FALSE(env.contains("VRBAR_TEST_API_TOKEN"));
    EXPECT_EQ(env.value("LANG").toString(), "de_DE.UTF-8");
    EXPECT_TRUE(env.contains("COMPUTERNAME"));
    EXPECT_TRUE(systemEnvironmentMap().contains("VRBAR_TEST_API_TOKEN"));
}

TEST(TrayEmailPattern, AcceptsAndRejects)
{
    const QRegularExpression re(QString::fromLatin1(emailPattern()), QRegularExpression::CaseInsensitiveOption);
    EXPECT_EQ(std::string(emailPattern()).size(), 98u);
    const std::string label64(64, 'a');
    const std::string label63(63, 'a');
    struct Case {
        std::string address;
        bool ok;
    } cases[] = {
        {"john.doe@mail.example-corp.com", true},
        {"First.Last@Example.COM", true},
        {"a+tag@xn--bcher-kva.de", true},
        {"x@" + label63 + ".io", true},
        {"user@example.c", false},
        {"x@" + label64 + ".io", false},
        {"user@-example.com", false},
        {"user@example-.com", false},
        {"user@example", false},
        {"user example@x.com", false},
        {"@example.com", false},
        {"user@@example.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(re.match(QString::fromStdString(c.address)).hasMatch(), c.ok) << c.address;
}

TEST(TrayGzip, StreamsRoundTripAndLevelsClamp)
{
    QByteArray out("stale");
    EXPECT_TRUE(gzipCompress(QByteArray(), out, -1));
    EXPECT_TRUE(out.isEmpty());

    for (int size : {1, 32767, 32768, 32769, 100000}) {
        QByteArray input(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            input[i] = static_cast<char>((i * 7919) % 251);
        ASSERT_TRUE(gzipCompress(input, out, -1)) << size;
        ASSERT_GE(out.size(), 2);
        EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x8b);
        EXPECT_EQ(gunzip(out), input) << size;
    }

    const QByteArray text = QByteArray("the quick brown fox ").repeated(5000);
    QByteArray at9, at12, at1;
    ASSERT_TRUE(gzipCompress(text, at9, 9));
    ASSERT_TRUE(gzipCompress(text, at12, 12));
    ASSERT_TRUE(gzipCompress(text, at1, 1));
    EXPECT_EQ(at12, at9);
    EXPECT_NE(at1, at9);
    EXPECT_EQ(gunzip(at12), text);
}

TEST(TrayGzip, FileCopies)
{
    TempDir dir;
    const std::string src = dir.write("in.bin", std::string(70000, 'z'));
    ASSERT_TRUE(gzipFile(QString::fromStdString(src), QString::fromStdString(dir.file("out.gz"))));
    const std::string gz = dir.read("out.gz");
    EXPECT_EQ(gunzip(QByteArray::fromStdString(gz)), QByteArray(70000, 'z'));
    // An unreadable source compresses as empty: the target exists, empty.
    ASSERT_TRUE(gzipFile(QString::fromStdString(dir.file("missing")), QString::fromStdString(dir.file("e.gz"))));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dir.file("e.gz"))));
    EXPECT_EQ(QFileInfo(QString::fromStdString(dir.file("e.gz"))).size(), 0);
}

class TrayImages : public ::testing::Test {
protected:
    void SetUp() override { Corvanta::TrayTest::trayApp(); }
    void TearDown() override { setImageDownloadLimits({}); }
};

TEST_F(TrayImages, Base64IsDecodedByContentNotByHint)
{
    const QString png = QString::fromLatin1(pngBytes(7, 5, Qt::green).toBase64());
    const QImage image = decodeBase64Image(png, "JPG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(7, 5));
    EXPECT_TRUE(decodeBase64Image("bm90IGFuIGltYWdl", "PNG").isNull());

    QImage drawn(9, 4, QImage::Format_ARGB32);
    drawn.fill(Qt::blue);
    const QImage back = decodeBase64Image(imageToBase64Png(drawn), "");
    EXPECT_EQ(back.size(), QSize(9, 4));
    EXPECT_EQ(back.pixelColor(3, 2), QColor(Qt::blue));
}

TEST_F(TrayImages, SourcesFilesResourcesAndFallbacks)
{
    TempDir dir;
    const std::string file = dir.file("pic.png");
    Corvanta::Test::writeFile(file, pngBytes(3, 2, Qt::yellow).toStdString());
    const QString path = QString::fromStdString(file);
    EXPECT_EQ(loadImageFromSource(path, "PNG").size(), QSize(3, 2));
    EXPECT_EQ(loadImageFromSource("file://" + path, "PNG").size(), QSize(3, 2));

    registerTrayResources();
    EXPECT_EQ(loadImageFromSource("qrc:/pic/cv16.png", "PNG").size(), QSize(16, 16));
    EXPECT_EQ(loadImageFromSource("qrc:/pic/corvanta_100.png", "PNG").size(), QSize(100, 85));

    const QString b64 = QString::fromLatin1(pngBytes(6, 6, Qt::cyan).toBase64());
    EXPECT_EQ(loadImageFromSource(b64, "PNG").size(), QSize(6, 6));
    // Without a format hint Base64 is not tried.
    EXPECT_TRUE(isRedFrame(loadImageFromSource(b64, "")));
    EXPECT_TRUE(isRedFrame(loadImageFromSource("not a picture", "PNG")));
    EXPECT_TRUE(isRedFrame(loadImageFromSource(path + ".missing", "PNG")));
    EXPECT_TRUE(isRedFrame(failedImageMarker()));
}

namespace {

// A loopback HTTP server with one canned answer per connection.
class TinyHttp {
public:
    enum class Mode { Picture, Silent, Endless };
    explicit TinyHttp(Mode mode, QByteArray body = {}) : mode_(mode), body_(std::move(body))
    {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    if (!s->readAll().contains("\r\n\r\n") || mode_ == Mode::Silent)
                        return;
                    if (mode_ == Mode::Picture) {
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                                 QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
                        s->disconnectFromHost();
                    } else {
                        s->write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
                        s->write(QByteArray(2 * 1024 * 1024, 'x'));
                    }
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/p.png").arg(server_.serverPort()); }

private:
    Mode mode_;
    QByteArray body_;
    QTcpServer server_;
};

} // namespace

TEST_F(TrayImages, WebPicturesAreBoundedInTimeAndSize)
{
    TinyHttp picture(TinyHttp::Mode::Picture, pngBytes(11, 3, Qt::magenta));
    EXPECT_EQ(loadImageFromSource(picture.url(), "PNG").size(), QSize(11, 3));

    setImageDownloadLimits({300, 10 * 1024 * 1024});
    TinyHttp silent(TinyHttp::Mode::Silent);
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(isRedFrame(loadImageFromSource(silent.url(), "PNG")));
    EXPECT_LT(t.elapsed(), 5000);

    setImageDownloadLimits({10000, 1024 * 1024});
    TinyHttp endless(TinyHttp::Mode::Endless);
    EXPECT_TRUE(isRedFrame(loadImageFromSource(endless.url(), "PNG")));

    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    EXPECT_TRUE(isRedFrame(loadImageFromSource(QStringLiteral("http://127.0.0.1:%1/x.png").arg(port), "PNG")));
    // Schemes other than http(s), file and qrc are never fetched.
    EXPECT_TRUE(isRedFrame(loadImageFromSource("ftp://127.0.0.1/x.png", "PNG")));
}

// The help request's text stays within the frame bound it is given: pictures
// that would not fit are all scaled down by one factor, and a request that
// cannot fit even so is no text at all.
TEST(TrayHelpRequestSize, PicturesAreScaledDownUntilTheRequestFits)
{
    const QList<QImage> pictures{noiseImage(400, 300, 1), noiseImage(200, 100, 2)};
    QList<double> scales; // every scale asked for
    const auto encode = [&](double scale) {
        scales << scale;
        QJsonArray out;
        for (const QImage& p : pictures) {
            const QImage scaled =
                scale < 1 ? p.scaled(qMax(1, qRound(p.width() * scale)), qMax(1, qRound(p.height() * scale)))
                          : p;
            out.append(QJsonObject{{"data", imageToBase64Png(scaled)}, {"format", "png"}});
        }
        return out;
    };
    const QJsonObject request{{"command", "helprequest"},
                              {"user", "tester"},
                              {"data", QJsonObject{{"form", QJsonObject{{"subject", "Printer"}}}}}};
    const auto frameOf = [](const QString& text) { return Corvanta::Common::TrayFrame::frameBytes(text); };
    QJsonObject withFull = request;
    QJsonObject fullData = withFull["data"].toObject();
    fullData["attachments"] = encode(1.0);
    withFull["data"] = fullData;
    const QString fullText = QString::fromUtf8(QJsonDocument(withFull).toJson(QJsonDocument::Indented));
    const qint64 full = frameOf(fullText);
    ASSERT_GT(full, 2 * (400 * 300 + 200 * 100) * 3) << "noise does not compress";

    const struct {
        const char* what;
        qint64 bound;
        bool fits;
        bool scaled;
    } cases[] = {
        {"room to spare", full + 1000, true, false},
        {"exactly the full size", full, true, false},
        {"half of it", full / 2, true, true},
        {"a twentieth", full / 20, true, true},
        {"not even the form", 100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scales.clear();
        double used = -1;
        const QString text = helpRequestWithin(request, encode, c.bound, &used);
        if (!c.fits) {
            EXPECT_TRUE(text.isEmpty());
            EXPECT_EQ(used, 0);
            continue;
        }
        ASSERT_FALSE(text.isEmpty());
        EXPECT_LE(frameOf(text), c.bound);
        EXPECT_EQ(used, scales.last());
        if (!c.scaled) {
            EXPECT_EQ(text, fullText) << "the request as the form builds it";
            EXPECT_EQ(used, 1.0);
            continue;
        }
        EXPECT_LT(used, 1.0);
        EXPECT_GT(frameOf(text), c.bound / 2) << "not made needlessly small";
        const QJsonObject sent = QJsonDocument::fromJson(text.toUtf8()).object();
        EXPECT_EQ(sent["data"].toObject()["form"], request["data"].toObject()["form"]);
        const QJsonArray attachments = sent["data"].toObject()["attachments"].toArray();
        ASSERT_EQ(attachments.size(), pictures.size());
        for (int i = 0; i < pictures.size(); ++i) {
            const QImage back = decodeBase64Image(attachments[i].toObject()["data"].toString(), "png");
            ASSERT_FALSE(back.isNull());
            EXPECT_LT(back.width(), pictures[i].width());
            EXPECT_NEAR(double(back.width()) / back.height(), double(pictures[i].width()) / pictures[i].height(),
                        0.05);
        }
    }
}
