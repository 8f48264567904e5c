#include "api/backend_client.h"
#include "api/http_client.h"
#include "api/tally/cache.h"
#include "api/tally/discovery.h"
#include "api/tally/push_workers.h"
#include "fakes/fake_tally_server.h"
#include "fakes/support.h"
#include "utils/url_display.h"

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

using namespace scrivara;
using namespace scrivara::tally;
using namespace Qt::Literals::StringLiterals;

namespace {

// Every message logged while a Capture lives, from any thread, debug included.
std::mutex log_mutex;
QStringList log_lines;

void keep_message(QtMsgType, const QMessageLogContext& context, const QString& text) {
    const std::lock_guard lock(log_mutex);
    log_lines << QString::fromLatin1(context.category ? context.category : "") + u": "_s + text;
}

class Capture {
public:
    Capture() : previous_(qInstallMessageHandler(keep_message)) {
        QLoggingCategory::setFilterRules(u"scrivara.*=true"_s);
        const std::lock_guard lock(log_mutex);
        log_lines.clear();
    }
    ~Capture() {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    [[nodiscard]] static QStringList lines() {
        const std::lock_guard lock(log_mutex);
        return log_lines;
    }

private:
    QtMessageHandler previous_;
};

const QString secret = u"Pa55word"_s;

QString leaks(const QStringList& texts) {
    for (const QString& text : texts) {
        if (text.contains(secret))
            return text;
    }
    return {};
}

} // namespace

class TestUrlRedaction final : public QObject {
    Q_OBJECT

private slots:
    void shown_urls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* name, const char* url, const char* shown) {
            QTest::newRow(name) << QString::fromUtf8(url) << QString::fromUtf8(shown);
        };
        row("user and password", "http://bob:Pa55word@host:38461", "http://bob:***@host:38461");
        row("password with a path", "https://svc:Pa55word@10.0.0.2:8443/v1/analyze?x=1",
            "https://svc:***@10.0.0.2:8443/v1/analyze?x=1");
        row("token as the user", "https://Pa55word@example.org/", "https://***@example.org/");
        row("empty password", "http://bob:@host", "http://bob:***@host");
        row("an @ in the password", "http://bob:Pa@55word@host", "http://bob:***@host");
        row("a colon in the password", "http://bob:Pa:55word@host", "http://bob:***@host");
        row("no scheme", "bob:Pa55word@host:9000", "bob:***@host:9000");
        row("spaces before the scheme", "  HTTP://bob:Pa55word@host", "  HTTP://bob:***@host");
        row("no user information", "http://127.0.0.1:9000", "http://127.0.0.1:9000");
        row("an @ in the path only", "http://host/a@b?c=d@e", "http://host/a@b?c=d@e");
        row("an @ in the query only", "http://host?mail=a@b", "http://host?mail=a@b");
        row("empty", "", "");
        row("not a URL", "the configured address", "the configured address");
    }
    void shown_urls() {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QCOMPARE(url_for_display(url), shown);
        QCOMPARE(QString::fromStdString(url_for_display(url.toStdString())), shown);
    }

    void failed_status_texts_mask_the_password() {
        HttpResponse response;
        response.status = 500;
        QCOMPARE(QString::fromStdString(
                     describe_http_status(response, "http://bob:Pa55word@127.0.0.1:9000")),
                 u"HTTP 500 Internal Server Error for url: http://bob:***@127.0.0.1:9000"_s);
    }

    // The transport refuses the address, yet the push logs where it went.
    void bank_push_logs_no_password() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto home = test_support::temporary_home();
        QVERIFY(home);
        fakes::FakeTallyServer fake;
        fake.start();
        PushPlanItem line;
        line.date = u"2024-04-02"_s;
        line.amount = 1180.0;
        line.balance = 5000.0;
        line.description = u"NEFT/ACME TRADERS"_s;
        line.counterparty_ledger = u"Acme Traders"_s;
        BankStatementPush push{u"http://bob:Pa55word@127.0.0.1"_s,
                               fake.port(),
                               u"Test Company"_s,
                               u"HDFC Bank"_s,
                               u"hash-redaction"_s,
                               {line},
                               std::make_shared<TallyCache>(dir.filePath(u"tally.duckdb"_s))};
        QStringList shown;
        {
            const Capture capture;
            BankStatementPushWorker worker(std::move(push));
            connect(
                &worker, &BankStatementPushWorker::voucher_failed, &worker,
                [&shown](const QString&, const QString& detail) { shown << detail; },
                Qt::DirectConnection);
            connect(
                &worker, &BankStatementPushWorker::error_occurred, &worker,
                [&shown](const QString& message) { shown << message; }, Qt::DirectConnection);
            worker.start();
            QVERIFY(worker.wait(60000));
            shown << Capture::lines();
        }
        QVERIFY2(leaks(shown).isEmpty(), qPrintable(leaks(shown)));
        const QString finished =
            u"Bank push to http://bob:***@127.0.0.1:%1 finished: "_s.arg(fake.port());
        QVERIFY2(std::any_of(shown.begin(), shown.end(),
                             [&](const QString& text) { return text.contains(finished); }),
                 qPrintable(shown.join(u'\n')));
        QCOMPARE(fake.request_count(fakes::FakeTallyServer::Kind::Import), std::size_t{0});
    }

    void validation_logs_no_password_data() {
        QTest::addColumn<int>("port");
        QTest::newRow("port 0") << 0;
        QTest::newRow("refused host") << 9000;
    }
    void validation_logs_no_password() {
        QFETCH(int, port);
        const Capture capture;
        QVERIFY(!validate_tally("http://bob:Pa55word@127.0.0.1", port));
        const QStringList lines = Capture::lines();
        QVERIFY(!lines.isEmpty());
        QVERIFY2(leaks(lines).isEmpty(), qPrintable(leaks(lines)));
    }

    // A backend address from a hand-edited configuration, with nothing listening there.
    void backend_errors_mask_the_password() {
        const std::string base =
            "http://svc:Pa55word@127.0.0.1:" + std::to_string(test_support::closed_loopback_port());
        const BackendClient client("key", base, 5);
        QString message;
        {
            const Capture capture;
            try {
                static_cast<void>(client.poll_task_status("task-1"));
                QFAIL("the backend answered");
            } catch (const std::exception& error) {
                message = QString::fromUtf8(error.what());
            }
            QVERIFY2(leaks(Capture::lines()).isEmpty(), qPrintable(leaks(Capture::lines())));
        }
        QVERIFY2(message.contains(u"http://svc:***@127.0.0.1:"_s), qPrintable(message));
        QVERIFY2(!message.contains(secret), qPrintable(message));
    }
};

QTEST_GUILESS_MAIN(TestUrlRedaction)
#include "test_url_redaction.moc"
