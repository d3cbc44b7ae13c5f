// The help-request form against a fake agent: validation of the e-mail, the
// request it sends, remembering and forgetting contact details, the agent's
// answers and the time-out, and the picture list's cells and menus.

#include "help_form.h"
#include "agent-common/tray_frame.h"
#include "tray_harness.h"
#include "tray_utils.h"

#include "support/noise_image.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QValidator>

#include <memory>

using namespace Corvanta::TrayTest;
using Corvanta::Test::noiseImage;
using Corvanta::Test::ScopedEnv;
using Corvanta::Test::spinUntil;

namespace {

const char* kHelpConfig = R"({"application": {"help": {"title": "ignored unless custom"}},
  "menu": [{"caption": "Help", "action": "app:helpRequestForm"}]})";

int openForms()
{
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "VRHELPREQFORM" && w->isVisible())
            ++n;
    return n;
}

class HelpForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        gui_ = h_.start();
        gui_->rememberFlagWaitMs = 50;
        gui_->applyNewConfig(kHelpConfig);
    }
    void TearDown() override
    {
        if (QWidget* f = VRBarGui::findTopLevelWidget("VRHELPREQFORM"))
            delete f;
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    }
    QDialog* open()
    {
        gui_->createFormHandler("help");
        return gui_->openHelpForm();
    }
    template <typename T>
    T* field(const char* name)
    {
        return gui_->openHelpForm()->findChild<T*>(name);
    }
    QPushButton* send() { return field<QPushButton>("Send"); }
    QStringList sentCommands() const
    {
        QStringList c;
        for (const QString& t : h_.agent->received())
            c << QJsonDocument::fromJson(t.toUtf8()).object().value("command").toString();
        c.removeAll("getconfig");
        return c;
    }
    QJsonObject lastRequest() const { return h_.agent->commands("helprequest").last(); }

    TrayHarness h_;
    VRBarGui* gui_ = nullptr;
};

} // namespace

TEST_F(HelpForm, SendFollowsTheEmailField)
{
    QDialog* form = open();
    ASSERT_TRUE(form);
    EXPECT_EQ(form->objectName(), "VRHELPREQFORM");
    EXPECT_EQ(form->windowTitle(), gui_->interfaceTexts()->text("/help/title"));
    EXPECT_FALSE(send()->isEnabled());
    auto* email = field<QLineEdit>("email");
    const std::pair<const char*, bool> cases[] = {
        {"ann@example.com", true}, {"ann@example", false}, {"Ann.Lee@Mail.Example-Corp.COM", true}, {"", false}};
    for (const auto& [text, ok] : cases) {
        email->setText(text);
        EXPECT_EQ(send()->isEnabled(), ok) << text;
        EXPECT_EQ(email->toolTip(), ok ? "Email address is correct!" : "Enter correct email address.") << text;
    }
    // The validator refuses characters that can never match.
    email->clear();
    QString typed = "a b";
    int pos = 0;
    EXPECT_EQ(email->validator()->validate(typed, pos), QValidator::Invalid);
}

TEST_F(HelpForm, RequestCutsFieldsAndCarriesOnlyAllowListedEnvironment)
{
    ScopedEnv user("USER", "alice");
    ScopedEnv home("HOME", "/home/alice");
    ScopedEnv lang("LANG", "en_US.UTF-8");
    ScopedEnv shell("SHELL", "/bin/bash");
    ScopedEnv token("VRBAR_TEST_TOKEN", "secret");
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const char* n : {"USERNAME", "LOGNAME", "DISPLAY", "DESKTOP_SESSION", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"})
        unset.push_back(std::make_unique<ScopedEnv>(n, nullptr));
    open();
    field<QLineEdit>("subject")->setText(QString(300, 's'));
    field<QPlainTextEdit>("body")->setPlainText(QString(5000, 'b'));
    field<QLineEdit>("firstName")->setText("Ann");
    field<QLineEdit>("lastName")->setText("Lee");
    field<QLineEdit>("email")->setText("Ann.Lee@Example.COM");
    field<QLineEdit>("phone")->setText("+1 555 0100");
    ASSERT_TRUE(send()->isEnabled());
    send()->click();
    ASSERT_TRUE(h_.agent->waitForCommand("helprequest"));
    EXPECT_FALSE(send()->isEnabled());
    ASSERT_TRUE(QApplication::overrideCursor());
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

    QJsonObject request = lastRequest();
    QJsonObject data = request.value("data").toObject();
    QJsonObject form = data.value("form").toObject();
    EXPECT_EQ(form.value("subject").toString().size(), 200);
    EXPECT_EQ(form.value("body").toString().size(), 4000);
    EXPECT_TRUE(QDateTime::fromString(form.value("remember_dt").toString(), Qt::ISODate).isValid());
    form["remember_dt"] = "<time>";
    form["subject"] = QString::number(form.value("subject").toString().size());
    form["body"] = QString::number(form.value("body").toString().size());
    data["form"] = form;
    QJsonObject env = data.value("environment").toObject();
    for (const char* computed : {"COMPUTERNAME", "OS", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "USERDOMAIN"}) {
        EXPECT_TRUE(env.contains(computed)) << computed;
        env[computed] = "<host>";
    }
    data["environment"] = env;
    request["data"] = data;

    QFile golden(QStringLiteral(CORVANTA_SOURCE_DIR "/tests/vrbar/unit/data/help_request.golden.json"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    const QJsonObject expected = QJsonDocument::fromJson(golden.readAll()).object();
    EXPECT_EQ(request, expected) << QJsonDocument(request).toJson().toStdString();

    // Unchecked remember: the cache is emptied, no forget-time message.
    EXPECT_TRUE(gui_->GetCache().isEmpty());
    EXPECT_EQ(sentCommands(), QStringList({"helprequest"}));
}

TEST_F(HelpForm, RememberedDetailsFillTheFormAndFollowTheCheckBox)
{
    shared_agent_vrbar::VRBarCache c;
    c.first_name = "Ann";
    c.last_name = "Lee";
    c.email = "ann@example.com";
    c.phone = "123";
    c.remember = "true";
    gui_->SetCache(c);
    open();
    EXPECT_EQ(field<QLineEdit>("firstName")->text(), "Ann");
    EXPECT_EQ(field<QLineEdit>("email")->text(), "ann@example.com");
    EXPECT_TRUE(send()->isEnabled()); // a pre-filled valid address
    ASSERT_TRUE(field<QCheckBox>("remember"));
    EXPECT_TRUE(field<QCheckBox>("remember")->isChecked());
    ASSERT_TRUE(field<QPushButton>("Forget my detail"));

    field<QLineEdit>("email")->setText("NEW@Example.com");
    send()->click();
    ASSERT_TRUE(h_.agent->waitForCommand("helprequest"));
    EXPECT_EQ(sentCommands(), QStringList({"vrbar_delete_forget_dt", "helprequest"}));
    const shared_agent_vrbar::VRBarCache stored = gui_->GetCache();
    EXPECT_EQ(stored.email, "new@example.com");
    EXPECT_EQ(stored.remember, "true");
    EXPECT_EQ(stored.first_name, "Ann");
    EXPECT_FALSE(stored.remember_dt.isEmpty());
    EXPECT_TRUE(stored.forget_dt.isEmpty());
}

TEST_F(HelpForm, ForgetButtonClearsFieldsAndTellsTheAgent)
{
    shared_agent_vrbar::VRBarCache c;
    c.forget_dt = "2026-01-01T00:00:00"; // the only non-empty field still offers forgetting
    gui_->SetCache(c);
    open();
    QPushButton* forget = field<QPushButton>("Forget my detail");
    ASSERT_TRUE(forget);
    field<QLineEdit>("firstName")->setText("X");
    field<QCheckBox>("remember")->setChecked(true);
    forget->click();
    EXPECT_TRUE(field<QLineEdit>("firstName")->text().isEmpty());
    EXPECT_FALSE(field<QCheckBox>("remember")->isChecked());
    EXPECT_TRUE(gui_->GetCache().isEmpty());
    ASSERT_TRUE(h_.agent->waitForCommand("vrbar_remember_forget_dt"));
    EXPECT_EQ(sentCommands(), QStringList({"vrbar_delete_user_data", "vrbar_remember_forget_dt"}));
    EXPECT_TRUE(QDateTime::fromString(h_.agent->commands("vrbar_remember_forget_dt")[0].value("data").toString(),
                                      Qt::ISODate)
                    .isValid());
    EXPECT_TRUE(field<QPushButton>("Forget my detail")); // the button stays

    // An empty cache: no forget button.
    delete gui_->openHelpForm();
    gui_->ClearCache();
    open();
    EXPECT_FALSE(field<QPushButton>("Forget my detail"));
    EXPECT_TRUE(field<QCheckBox>("remember"));
}

TEST_F(HelpForm, AgentSwitchingRememberingOff)
{
    shared_agent_vrbar::VRBarCache c;
    c.first_name = "Ann";
    c.email = "ann@example.com";
    c.remember = "true";
    gui_->SetCache(c);
    h_.agent->onFrame = [&](const QString& text) {
        if (text.contains("vrbar_get_disable_rememeber_flag"))
            h_.agent->send(R"("command":{"type":"vrbar_disable_rememeber_flag","disable_remember_data":true})");
    };
    gui_->rememberFlagWaitMs = 5000;
    QElapsedTimer t;
    t.start();
    gui_->helpRequestForm();
    EXPECT_LT(t.elapsed(), 4000); // the answer ended the wait
    ASSERT_TRUE(gui_->openHelpForm());
    EXPECT_TRUE(gui_->disableRemember());
    EXPECT_FALSE(field<QCheckBox>("remember"));
    EXPECT_FALSE(field<QPushButton>("Forget my detail"));
    EXPECT_EQ(field<QLineEdit>("firstName")->text(), "Ann"); // still shown
    EXPECT_TRUE(gui_->GetCache().isEmpty());
    ASSERT_TRUE(h_.agent->waitForCommand("vrbar_delete_user_data"));
    EXPECT_EQ(sentCommands(), QStringList({"vrbar_get_disable_rememeber_flag", "vrbar_delete_user_data"}));

    // A second request raises the open form instead of building another.
    gui_->helpRequestForm();
    EXPECT_EQ(openForms(), 1);
}

TEST_F(HelpForm, AnswerTimerGrowsWithTheRequest)
{
    open();
    field<QLineEdit>("email")->setText("a@b.io");
    send()->click();
    ASSERT_TRUE(h_.agent->waitForCommand("helprequest"));
    auto* timer = gui_->openHelpForm()->findChild<QTimer*>("VRHELPREQANSWERTIMER");
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 10000);
    EXPECT_EQ(VRBarGui::answerTimeoutMs(QString(25000, 'x')), 25000);
    EXPECT_EQ(VRBarGui::answerTimeoutMs(QString(9999, 'x')), 10000);

    // A large picture makes the request longer than 10 s worth of characters.
    QImage noise(300, 300, QImage::Format_RGB32);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x)
            noise.setPixel(x, y, qRgb((x * 37 + y * 11) % 256, (x * y) % 256, (x ^ y) % 256));
    send()->setEnabled(true);
    ASSERT_TRUE(gui_->pictureModel()->addPicture(QPixmap::fromImage(noise)));
    send()->click();
    ASSERT_TRUE(h_.agent->waitForCommand("helprequest", 2));
    const QString sent = h_.agent->received().last();
    ASSERT_GT(sent.size(), 10000);
    EXPECT_EQ(timer->interval(), sent.size());
    EXPECT_EQ(gui_->openHelpForm()->findChildren<QTimer*>("VRHELPREQANSWERTIMER").size(), 1);
}

// Five busy pictures larger than the agent takes in one frame: the request
// goes with all of them made smaller, within the bound, and is answered.
TEST_F(HelpForm, PicturesTooLargeForTheAgentAreScaledDownBeforeSending)
{
    open();
    field<QLineEdit>("email")->setText("a@b.io");
    const QSize size(1600, 1200); // 5.8 MB of PNG each, 77 MB of frame for five
    for (quint32 i = 0; i < 5; ++i)
        ASSERT_TRUE(gui_->pictureModel()->addPicture(QPixmap::fromImage(noiseImage(size.width(), size.height(), i))));
    send()->click();
    ASSERT_TRUE(h_.agent->waitForCommand("helprequest", 1, 60000)) << "the fake agent takes what the agent takes";
    const QString text = h_.agent->received().last();
    EXPECT_LE(Corvanta::Common::TrayFrame::frameBytes(text), Corvanta::Common::TrayFrame::kMaxTrayTextBytes + 4);
    EXPECT_GT(Corvanta::Common::TrayFrame::frameBytes(text), Corvanta::Common::TrayFrame::kMaxTrayTextBytes / 2);
    const QJsonArray attachments = lastRequest()["data"].toObject()["attachments"].toArray();
    ASSERT_EQ(attachments.size(), 5);
    for (const QJsonValue& a : attachments) {
        const QImage back = Corvanta::Tray::decodeBase64Image(a.toObject()["data"].toString(), "png");
        ASSERT_FALSE(back.isNull());
        EXPECT_LT(back.width(), size.width());
        EXPECT_GT(back.width(), size.width() / 4);
        EXPECT_NEAR(double(back.width()) / back.height(), 4.0 / 3.0, 0.02);
    }
    ModalAnswerer ok([](const ModalAnswerer::Seen&) { return QMessageBox::Ok; });
    h_.agent->send(R"("command":{"type":"messagebox_ok"})");
    ASSERT_TRUE(spinUntil([&] { return !gui_->openHelpForm(); }, 5000));
    ASSERT_EQ(ok.seen().size(), 1);
    EXPECT_EQ(ok.seen()[0].objectName, "VRHELPREQOK");
}

// The agent going away while the form is open: the user is told before the
// form closes and the tray ends.
TEST_F(HelpForm, ALostAgentIsShownBeforeTheFormCloses)
{
    open();
    field<QLineEdit>("email")->setText("a@b.io");
    send()->click();
    ASSERT_TRUE(h_.agent->waitForCommand("helprequest"));
    ModalAnswerer ok([](const ModalAnswerer::Seen&) { return QMessageBox::Ok; });
    bool formOpenAtQuit = false;
    h_.seams.quit = [&](int code) {
        formOpenAtQuit = VRBarGui::findTopLevelWidget("VRHELPREQFORM") != nullptr &&
                         VRBarGui::findTopLevelWidget("VRHELPREQFORM")->isVisible();
        h_.rec.quits << code;
    };
    gui_->actionSeams().quit = h_.seams.quit;
    h_.agent->dropClients();
    ASSERT_TRUE(spinUntil([&] { return !h_.rec.quits.isEmpty(); }, 5000));
    ASSERT_EQ(ok.seen().size(), 1);
    EXPECT_EQ(ok.seen()[0].objectName, "VRHELPREQLOST");
    EXPECT_EQ(ok.seen()[0].title, gui_->interfaceTexts()->text("/messagebox_err/caption"));
    EXPECT_FALSE(formOpenAtQuit);
    EXPECT_FALSE(QApplication::overrideCursor());
}

TEST_F(HelpForm, SuccessClosesTheFormAndErrorOffersRetry)
{
    open();
    field<QLineEdit>("email")->setText("a@b.io");
    {
        ModalAnswerer retry([](const ModalAnswerer::Seen&) { return QMessageBox::Retry; });
        send()->click();
        ASSERT_TRUE(h_.agent->waitForCommand("helprequest"));
        h_.agent->send(R"("command":{"type":"messagebox_err"})");
        ASSERT_TRUE(h_.agent->waitForCommand("helprequest", 2)); // sent anew
        ASSERT_EQ(retry.seen().size(), 1);
        EXPECT_EQ(retry.seen()[0].title, gui_->interfaceTexts()->text("/messagebox_err/caption"));
    }
    ModalAnswerer ok([](const ModalAnswerer::Seen&) { return QMessageBox::Ok; });
    h_.agent->send(R"("command":{"type":"messagebox_ok"})");
    ASSERT_TRUE(spinUntil([&] { return !gui_->openHelpForm(); }, 5000));
    EXPECT_EQ(ok.seen().size(), 1);
    EXPECT_EQ(openForms(), 0);
    EXPECT_FALSE(QApplication::overrideCursor());
}

TEST_F(HelpForm, TimeoutOffersRetryAndCancel)
{
    open();
    field<QLineEdit>("email")->setText("a@b.io");
    send()->click();
    ASSERT_TRUE(h_.agent->waitForCommand("helprequest"));
    auto* timer = gui_->openHelpForm()->findChild<QTimer*>("VRHELPREQANSWERTIMER");
    ASSERT_TRUE(timer);
    {
        ModalAnswerer retry([](const ModalAnswerer::Seen&) { return QMessageBox::Retry; });
        timer->start(1); // the answer time is up
        ASSERT_TRUE(h_.agent->waitForCommand("helprequest", 2));
        ASSERT_EQ(retry.seen().size(), 1);
        EXPECT_EQ(retry.seen()[0].objectName, "VRHELPREQTIMEOUT");
        EXPECT_EQ(retry.seen()[0].text, gui_->interfaceTexts()->text("/messagebox_timeout_err/message") + "<br>");
    }
    ModalAnswerer cancel([](const ModalAnswerer::Seen&) { return QMessageBox::Cancel; });
    timer->start(1);
    ASSERT_TRUE(spinUntil([&] { return !gui_->openHelpForm(); }, 5000));
    EXPECT_EQ(cancel.seen().size(), 1);
    EXPECT_EQ(h_.agent->commands("helprequest").size(), 2);
}

TEST_F(HelpForm, NoFormObjectShowsNothing)
{
    gui_->applyNewConfig(R"({"application": {"caption": "x"}})");
    gui_->helpRequestForm();
    EXPECT_FALSE(gui_->openHelpForm());
    EXPECT_EQ(openForms(), 0);
}

TEST_F(HelpForm, CustomFormTextsComeFromTheConfiguration)
{
    gui_->applyNewConfig(R"({"custom": true, "application": {"help": {"title": "Ask Acme", "sendButton": "Go"}}})");
    open();
    EXPECT_EQ(gui_->openHelpForm()->windowTitle(), "Ask Acme");
    EXPECT_EQ(send()->text(), "Go");
    EXPECT_EQ(field<QPushButton>("Cancel")->text(), gui_->interfaceTexts()->text("/help/cancelButton"));
}

TEST(PictureList, CellGeometry)
{
    struct Case {
        int available, listWidth, frame;
        PictureListGeometry g;
    } cases[] = {
        {1920, 600, 1, {4, (600 - 24 - 3 - 28) / 5, 0, 0}},
        {400, 300, 2, {0, (300 - 0 - 6 - 28) / 5, 0, 0}},
    };
    for (Case c : cases) {
        const PictureListGeometry g = pictureListGeometry(c.available, c.listWidth, c.frame);
        EXPECT_EQ(g.spacing, c.g.spacing);
        EXPECT_EQ(g.iconWidth, c.g.iconWidth);
        EXPECT_EQ(g.iconHeight, c.g.iconWidth * 9 / 16);
        EXPECT_EQ(g.listHeight, g.iconHeight + 2 * g.spacing + c.frame + 7);
    }
    EXPECT_EQ(pictureListGeometry(1920, 600, 1).iconWidth, 109);
    EXPECT_EQ(pictureListGeometry(1920, 600, 1).iconHeight, 61);
    EXPECT_EQ(pictureListGeometry(1920, 600, 1).listHeight, 61 + 8 + 1 + 7);
}

TEST(PictureList, TallPicturesAreScaledToTheLimit)
{
    Corvanta::TrayTest::trayApp();
    EXPECT_EQ(pictureHeightLimit(1080), 1080);
    EXPECT_EQ(pictureHeightLimit(768), 1024);
    QPixmap tall(600, 3000);
    tall.fill(Qt::red);
    EXPECT_EQ(fitPictureHeight(tall, 1080).size(), QSize(216, 1080));
    QPixmap fits(500, 1000);
    fits.fill(Qt::red);
    EXPECT_EQ(fitPictureHeight(fits, 768).size(), QSize(500, 1000));
}

TEST_F(HelpForm, PictureCellsReactOnlyWhileSendIsEnabled)
{
    open();
    VRPicModel* model = gui_->pictureModel();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->firstFreeRow(), 0);
    auto* list = field<QListView>("pictures");
    EXPECT_GT(list->iconSize().width(), 0);
    EXPECT_EQ(list->minimumHeight(), list->maximumHeight());
    QPixmap p(20, 20);
    p.fill(Qt::red);
    ASSERT_TRUE(model->addPicture(p));
    ASSERT_TRUE(model->addPicture(p));

    // No valid e-mail yet: Send is disabled and clicks do nothing.
    gui_->showPictureMenu(0, Qt::ControlModifier);
    EXPECT_EQ(model->firstFreeRow(), 2);
    field<QLineEdit>("email")->setText("a@b.io");
    // Control on the placeholder: nothing; on a picture: removed at once.
    gui_->showPictureMenu(2, Qt::ControlModifier);
    EXPECT_EQ(model->firstFreeRow(), 2);
    gui_->showPictureMenu(0, Qt::ControlModifier);
    EXPECT_EQ(model->firstFreeRow(), 1);

    // The delete confirmation: No keeps the picture, Yes removes it.
    {
        ModalAnswerer no([](const ModalAnswerer::Seen&) { return QMessageBox::No; });
        gui_->confirmDeleteImage(0);
        EXPECT_EQ(model->firstFreeRow(), 1);
        ASSERT_EQ(no.seen().size(), 1);
        EXPECT_EQ(no.seen()[0].title, gui_->formText("confirmationTitle"));
    }
    gui_->copyImageToClipboard(0);
    EXPECT_EQ(QApplication::clipboard()->image().size(), QSize(20, 20));
    ModalAnswerer yes([](const ModalAnswerer::Seen&) { return QMessageBox::Yes; });
    gui_->confirmDeleteImage(0);
    EXPECT_EQ(model->firstFreeRow(), 0);
}

TEST_F(HelpForm, AddMenuOffersPasteOnlyWithAnImage)
{
    open();
    QApplication::clipboard()->setText("just text");
    std::unique_ptr<QMenu> menu(gui_->pictureMenuFor(0));
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->title(), "Add menu");
    EXPECT_EQ(menu->actions()[0]->text(), gui_->formText("takeScreenshotAction"));
    EXPECT_FALSE(menu->actions()[1]->isEnabled());
    QImage image(12, 7, QImage::Format_RGB32);
    image.fill(Qt::green);
    QApplication::clipboard()->setImage(image);
    menu.reset(gui_->pictureMenuFor(0));
    EXPECT_TRUE(menu->actions()[1]->isEnabled());
    menu->actions()[1]->trigger();
    ASSERT_NE(gui_->pictureModel()->picture(0), nullptr);
    EXPECT_EQ(gui_->pictureModel()->picture(0)->size(), QSize(12, 7));
    std::unique_ptr<QMenu> del(gui_->pictureMenuFor(0));
    EXPECT_EQ(del->title(), "Del menu");
    EXPECT_EQ(del->actions().size(), 2);
}

TEST_F(HelpForm, AttachedFilesAreScaledOrRefused)
{
    Corvanta::Test::TempDir dir;
    open();
    QImage tall(300, 3000, QImage::Format_RGB32);
    tall.fill(Qt::blue);
    const QString tallPath = QString::fromStdString(dir.file("tall.png"));
    ASSERT_TRUE(tall.save(tallPath));
    h_.chosenFile = tallPath;
    gui_->attachImageFile();
    const QPixmap* added = gui_->pictureModel()->picture(0);
    ASSERT_TRUE(added);
    const int limit = pictureHeightLimit(QGuiApplication::primaryScreen()->geometry().height());
    EXPECT_EQ(added->height(), limit);
    EXPECT_NEAR(added->width(), 300.0 * limit / 3000, 1.0);

    const QString junk = QString::fromStdString(dir.write("junk.png", "not a picture"));
    ModalAnswerer ok([](const ModalAnswerer::Seen&) { return QMessageBox::Ok; });
    h_.chosenFile = junk;
    gui_->attachImageFile();
    ASSERT_EQ(ok.seen().size(), 1);
    EXPECT_EQ(ok.seen()[0].title, "Error");
    EXPECT_EQ(ok.seen()[0].text, "File invalid or corrupted.");
    EXPECT_EQ(gui_->pictureModel()->firstFreeRow(), 1);

    h_.chosenFile.clear(); // cancelled
    gui_->attachImageFile();
    EXPECT_EQ(gui_->pictureModel()->firstFreeRow(), 1);
}

TEST(HelpFormFiles, DefaultChooserIsAFilesDialogForPictures)
{
    TrayHarness h;
    h.seams.chooseImageFile = nullptr; // the program's own chooser
    VRBarGui* gui = h.start();
    gui->applyNewConfig(kHelpConfig);
    gui->createFormHandler("help");
    ASSERT_TRUE(gui->openHelpForm());
    QString title;
    QStringList filters;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            title = d->windowTitle();
            filters = d->nameFilters();
            d->reject();
        }
    });
    closer.start(20);
    gui->attachImageFile(); // cancelled: nothing added
    EXPECT_EQ(title, "Files");
    EXPECT_TRUE(filters.join(";").contains("*.jpeg *.jpg *.png *.gif")) << filters.join(";").toStdString();
    EXPECT_EQ(gui->pictureModel()->firstFreeRow(), 0);
    delete gui->openHelpForm();
}
