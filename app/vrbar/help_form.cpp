// The help-request form of the tray dialog: building it from the tray
// configuration, the contact details it remembers, sending the request to the
// agent and the answer timer, and the picture list with its menus.

#include "help_form.h"

#include "agent-common/tray_frame.h"
#include "agent-common/tray_keys.h"
#include "translations.h"
#include "tray_utils.h"
#include "vr_gui_worker.h"
#include "vrbar_gui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopWidget>
#include <QEventLoop>
#include <QFileDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <algorithm>

using Corvanta::Tray::currentUserName;

void hlpDlgTextEdit::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    const QSize hint = sizeHint();
    if (size() != hint && hint.isValid())
        resize(std::max(hint.width(), minimumWidth()), std::max(hint.height(), minimumHeight()));
}

PictureListGeometry pictureListGeometry(int availableScreenWidth, int listWidth, int frameWidth)
{
    PictureListGeometry g;
    g.spacing = availableScreenWidth / 480;
    g.iconWidth = (listWidth - 6 * g.spacing - 3 * frameWidth - 28) / 5;
    g.iconHeight = g.iconWidth * 9 / 16;
    g.listHeight = g.iconHeight + 2 * g.spacing + frameWidth + 7;
    return g;
}

int pictureHeightLimit(int screenHeight)
{
    return std::max(screenHeight, 1024);
}

QPixmap fitPictureHeight(const QPixmap& picture, int screenHeight)
{
    const int limit = pictureHeightLimit(screenHeight);
    if (picture.height() <= limit)
        return picture;
    return picture.scaledToHeight(limit, Qt::FastTransformation);
}

namespace {

const char kFormName[] = "VRHELPREQFORM";
const char kAnswerTimerName[] = "VRHELPREQANSWERTIMER";

QString nowIso()
{
    return QDateTime::currentDateTime().toString(Qt::ISODate);
}

QString clockText()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
}

QWidget* separatorLine(QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setFixedHeight(2);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    line->setStyleSheet(QStringLiteral("background-color: #c0c0c0;"));
    return line;
}

QPushButton* formButton(QWidget* form, const char* name)
{
    return form ? form->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
}

QString fieldText(QWidget* form, const char* name)
{
    auto* edit = form->findChild<QLineEdit*>(QString::fromLatin1(name));
    return edit ? edit->text() : QString();
}

} // namespace

QString VRBarGui::formText(const QString& key) const
{
    if (formCustom) {
        const QString own = currentForm.value(key).toString();
        if (!own.isEmpty())
            return own;
    }
    return texts->text(QLatin1Char('/') + currentFormKey + QLatin1Char('/') + key);
}

void VRBarGui::sendUserCommand(const QString& command, const QString* data)
{
    QJsonObject message;
    message.insert(QStringLiteral("user"), currentUserName());
    message.insert(QStringLiteral("command"), command);
    if (data)
        message.insert(QStringLiteral("data"), *data);
    if (worker)
        worker->sendToSvc(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void VRBarGui::helpRequestForm()
{
    sendUserCommand(Corvanta::Common::TrayKeyGetDisableRememberFlag);
    qDebug() << clockText() + QStringLiteral(" ->  waiting for disable_remember_flag signal");
    {
        QEventLoop loop;
        connect(this, &VRBarGui::sig_DisableRememberFlag, &loop, &QEventLoop::quit);
        QTimer::singleShot(rememberFlagWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    qDebug() << clockText() + QStringLiteral(" -> createFormHandler");
    QWidget* open = findTopLevelWidget(QString::fromLatin1(kFormName));
    if (open && helpForm) {
        helpForm->activateWindow();
        helpForm->raise();
    } else if (!open) {
        createFormHandler(QStringLiteral("help"));
    }
}

void VRBarGui::createFormHandler(const QString& formKey)
{
    const QJsonObject form =
        config.value(QLatin1String("application")).toObject().value(formKey).toObject();
    if (form.isEmpty())
        return;
    currentFormKey = formKey;
    currentForm = form;
    formCustom = config.value(QLatin1String("custom")).toBool(false) || form.value(QLatin1String("custom")).toBool(false);

    auto* dialog = new QDialog(nullptr);
    dialog->setFont(QFont(QStringLiteral("Courier New"), 10));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setObjectName(QString::fromLatin1(kFormName));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowIcon(mainIcon);
    dialog->setWindowFlags((dialog->windowFlags() | Qt::CustomizeWindowHint) &
                           ~(Qt::WindowContextHelpButtonHint | Qt::WindowMinimizeButtonHint |
                             Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint));
    dialog->setWindowTitle(formText(QStringLiteral("title")).left(100));
    helpForm = dialog;

    auto* layout = new QFormLayout(dialog);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 1024, 768);
    dialog->resize(screen.width() / 3, screen.height() / 4 - 150);

    auto hint = [this](QLineEdit* edit, const char* key) {
        const QString h = formText(QString::fromLatin1(key));
        if (!h.isEmpty())
            edit->setPlaceholderText(h);
    };
    auto lineEdit = [dialog](const char* name) {
        auto* e = new QLineEdit(dialog);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };

    QLineEdit* subject = lineEdit("subject");
    hint(subject, "subjectHint");
    layout->addRow(formText(QStringLiteral("subjectCaption")), subject);

    auto* body = new hlpDlgTextEdit(dialog);
    body->setObjectName(QStringLiteral("body"));
    const QString bodyHint = formText(QStringLiteral("bodyHint"));
    if (!bodyHint.isEmpty())
        body->setPlaceholderText(bodyHint);
    body->setMinimumHeight(12 * body->fontMetrics().lineSpacing());
    body->setMinimumWidth(screen.width() / 3 - 50);
    layout->addRow(formText(QStringLiteral("bodyCaption")), body);

    auto* pictures = new QListView(dialog);
    pictures->setObjectName(QStringLiteral("pictures"));
    pictures->setViewMode(QListView::IconMode);
    pictures->setFocusPolicy(Qt::NoFocus);
    pictures->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pictures->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pictures->setDragDropMode(QAbstractItemView::NoDragDrop);
    pictures->setMovement(QListView::Static);
    pictures->setWrapping(false);
    pictures->setResizeMode(QListView::Adjust);
    pictures->setSelectionRectVisible(false);
    pictures->setSelectionMode(QAbstractItemView::NoSelection);
    pictures->setContextMenuPolicy(Qt::CustomContextMenu);
    pictures->setAutoFillBackground(true);
    auto* model = new VRPicModel(pictures, nullptr);
    pictures->setModel(model);
    picModel = model;
    layout->addRow(formText(QStringLiteral("imagesCaption")), pictures);
    connect(pictures, &QListView::clicked, this,
            [this](const QModelIndex& index) { showPictureMenu(index.row(), QApplication::keyboardModifiers()); });

    QLineEdit* firstName = lineEdit("firstName");
    hint(firstName, "firstNameHint");
    layout->addRow(formText(QStringLiteral("firstNameCaption")), firstName);

    const shared_agent_vrbar::VRBarCache c = GetCache();
    if (disableRememberFlag) {
        ClearCache();
        sendUserCommand(Corvanta::Common::TrayKeyDeleteUserData);
    }
    if (!c.first_name.isEmpty())
        firstName->setText(c.first_name);

    QLineEdit* lastName = lineEdit("lastName");
    hint(lastName, "lastNameHint");
    if (!c.last_name.isEmpty())
        lastName->setText(c.last_name);
    layout->addRow(formText(QStringLiteral("lastNameCaption")), lastName);

    QLineEdit* email = lineEdit("email");
    hint(email, "emailHint");
    email->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QString::fromLatin1(Corvanta::Tray::emailPattern()),
                           QRegularExpression::CaseInsensitiveOption),
        email));
    if (!c.email.isEmpty())
        email->setText(c.email);
    layout->addRow(formText(QStringLiteral("emailCaption")), email);

    QLineEdit* phone = lineEdit("phone");
    hint(phone, "phoneHint");
    phone->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^( )?[+]?([\\d\\ \\-(\\)]{3,20}?( )?[\\w:]{0,20}?)$")), phone));
    if (!c.phone.isEmpty())
        phone->setText(c.phone);
    layout->addRow(formText(QStringLiteral("phoneCaption")), phone);

    if (!disableRememberFlag) {
        layout->addRow(separatorLine(dialog));
        auto* remember = new QCheckBox(dialog);
        remember->setObjectName(QStringLiteral("remember"));
        remember->setChecked(c.remember == QLatin1String("true"));
        layout->addRow(formText(QStringLiteral("rememberDetails")), remember);
        if (!c.isEmpty()) {
            auto* forget = new QPushButton(formText(QStringLiteral("forgetDetails")), dialog);
            forget->setObjectName(QStringLiteral("Forget my detail"));
            forget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            layout->addRow(QString(), forget);
            layout->addRow(separatorLine(dialog));
            layout->addRow(new QLabel(dialog), new QLabel(dialog));
            connect(forget, &QPushButton::clicked, this, &VRBarGui::onForgetDetails);
        }
    }

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    buttons->addStretch();
    auto* send = new QPushButton(formText(QStringLiteral("sendButton")), dialog);
    send->setObjectName(QStringLiteral("Send"));
    send->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* cancel = new QPushButton(formText(QStringLiteral("cancelButton")), dialog);
    cancel->setObjectName(QStringLiteral("Cancel"));
    cancel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    buttons->addWidget(send);
    buttons->addWidget(cancel);
    layout->addRow(buttons);

    send->setEnabled(QRegularExpression(QString::fromLatin1(Corvanta::Tray::emailPattern()),
                                        QRegularExpression::CaseInsensitiveOption)
                         .match(email->text())
                         .hasMatch());

    connect(email, &QLineEdit::textChanged, this, &VRBarGui::onEmailChanged);
    connect(send, &QPushButton::clicked, this, &VRBarGui::sendHelpRequest);
    connect(cancel, &QPushButton::clicked, this, &VRBarGui::onCancelClicked);
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (helpForm == dialog) {
            helpForm->deleteLater();
            helpForm = nullptr;
        }
    });
    connect(dialog, &QObject::destroyed, model, &QObject::deleteLater);

    dialog->adjustSize();
    if (QScreen* primary = QGuiApplication::primaryScreen())
        dialog->move(primary->availableGeometry().center() - dialog->rect().center());
    dialog->show();
    sizePictureList();
    model->addPlaceholder();
}

void VRBarGui::sizePictureList()
{
    if (!helpForm)
        return;
    auto* list = helpForm->findChild<QListView*>(QStringLiteral("pictures"));
    if (!list)
        return;
    const int available =
        QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry().width() : 1024;
    const PictureListGeometry g = pictureListGeometry(available, list->width(), list->frameWidth());
    list->setSpacing(g.spacing);
    list->setIconSize(QSize(g.iconWidth, g.iconHeight));
    list->setMinimumHeight(g.listHeight);
    list->setMaximumHeight(g.listHeight);
}

void VRBarGui::onEmailChanged(const QString& text)
{
    if (!helpForm)
        return;
    const QRegularExpression re(QString::fromLatin1(Corvanta::Tray::emailPattern()),
                                QRegularExpression::CaseInsensitiveOption);
    QPushButton* send = formButton(helpForm, "Send");
    auto* email = helpForm->findChild<QLineEdit*>(QStringLiteral("email"));
    const bool ok = re.match(text).hasMatch();
    if (send)
        send->setEnabled(ok);
    if (email)
        email->setToolTip(ok ? QStringLiteral("Email address is correct!") : QStringLiteral("Enter correct email address."));
}

void VRBarGui::onForgetDetails()
{
    if (!helpForm)
        return;
    for (const char* name : {"firstName", "lastName", "email", "phone"})
        if (auto* e = helpForm->findChild<QLineEdit*>(QString::fromLatin1(name)))
            e->clear();
    if (auto* remember = helpForm->findChild<QCheckBox*>(QStringLiteral("remember")))
        remember->setChecked(false);
    SetCache(shared_agent_vrbar::VRBarCache());
    sendUserCommand(Corvanta::Common::TrayKeyDeleteUserData);
    const QString now = nowIso();
    sendUserCommand(Corvanta::Common::TrayKeyRememberForgetDt, &now);
}

void VRBarGui::sendHelpRequest()
{
    if (!helpForm)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (QPushButton* send = formButton(helpForm, "Send"))
        send->setEnabled(false);

    auto* remember = helpForm->findChild<QCheckBox*>(QStringLiteral("remember"));
    auto* body = helpForm->findChild<QPlainTextEdit*>(QStringLiteral("body"));
    QJsonObject form;
    form.insert(QStringLiteral("name"), currentUserName());
    form.insert(QStringLiteral("subject"), fieldText(helpForm, "subject").left(200));
    form.insert(QStringLiteral("body"), body ? body->toPlainText().left(4000) : QString());
    form.insert(QStringLiteral("firstName"), fieldText(helpForm, "firstName").left(200));
    form.insert(QStringLiteral("lastName"), fieldText(helpForm, "lastName").left(200));
    form.insert(QStringLiteral("email"), fieldText(helpForm, "email").left(200).toLower());
    form.insert(QStringLiteral("phone"), fieldText(helpForm, "phone").left(200));
    form.insert(QStringLiteral("remember"),
                remember && remember->isChecked() ? QStringLiteral("true") : QStringLiteral("false"));
    form.insert(QStringLiteral("remember_dt"), nowIso());

    QJsonObject data;
    data.insert(QStringLiteral("form"), form);
    // Only allow-listed variables: the full environment carries tokens and
    // credentials.
    data.insert(QStringLiteral("environment"), Corvanta::Tray::helpRequestEnvironment());
    QJsonObject request;
    request.insert(QStringLiteral("command"), QStringLiteral("helprequest"));
    request.insert(QStringLiteral("user"), currentUserName());
    request.insert(QStringLiteral("data"), data);

    // The agent takes no frame beyond its bound: pictures too large for it
    // are scaled down here rather than lost on the way.
    QPointer<VRPicModel> model(picModel);
    double scale = 1.0;
    const QString text = Corvanta::Tray::helpRequestWithin(
        request, [model](double s) { return model ? model->attachmentsJson(s) : QJsonArray(); },
        Corvanta::Common::TrayFrame::frameBytes(QString()) + Corvanta::Common::TrayFrame::kMaxTrayTextBytes, &scale);
    if (!helpForm) {
        QApplication::restoreOverrideCursor();
        return; // closed while the pictures were encoded
    }
    if (text.isEmpty()) {
        qWarning() << "Help request too large to send, even with its pictures made small";
        QApplication::restoreOverrideCursor();
        showFormMessageBox(helpForm, texts->text(QStringLiteral("/messagebox_err/caption")),
                           QStringLiteral("The pictures are too large to send. Remove some of them and try again."),
                           QMessageBox::Information, QMessageBox::NoButton, QStringLiteral("VRHELPREQTOOLARGE"));
        if (QPushButton* send = formButton(helpForm, "Send"))
            send->setEnabled(true);
        return;
    }
    if (scale < 1.0)
        qInfo() << "Help request pictures scaled to" << scale << "of their size to fit the request";

    if (form.value(QLatin1String("remember")).toString() != QLatin1String("false")) {
        shared_agent_vrbar::VRBarCache remembered;
        remembered.first_name = form.value(QLatin1String("firstName")).toString();
        remembered.last_name = form.value(QLatin1String("lastName")).toString();
        remembered.email = form.value(QLatin1String("email")).toString();
        remembered.phone = form.value(QLatin1String("phone")).toString();
        remembered.remember = QStringLiteral("true");
        remembered.remember_dt = form.value(QLatin1String("remember_dt")).toString();
        SetCache(remembered);
        sendUserCommand(Corvanta::Common::TrayKeyDeleteForgetDt);
    } else {
        SetCache(shared_agent_vrbar::VRBarCache());
    }

    if (worker)
        worker->sendToSvc(text);

    // One answer timer per form: a Retry restarts it instead of leaving the
    // earlier request's timer to fire while the new one is under way.
    auto* timer = helpForm->findChild<QTimer*>(QString::fromLatin1(kAnswerTimerName));
    if (!timer) {
        timer = new QTimer(helpForm);
        timer->setObjectName(QString::fromLatin1(kAnswerTimerName));
        timer->setSingleShot(true);
        timer->setTimerType(Qt::CoarseTimer);
        connect(timer, &QTimer::timeout, this, &VRBarGui::onHelpRequestTimeout);
    }
    timer->start(answerTimeoutMs(text));
}

void VRBarGui::onHelpRequestTimeout()
{
    QApplication::restoreOverrideCursor();
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    if (findTopLevelWidget(QString::fromLatin1(kFormName)) && helpForm &&
        !findTopLevelWidget(QStringLiteral("VRHELPREQOK")) && helpForm->isVisible()) {
        answer = showFormMessageBox(helpForm, texts->text(QStringLiteral("/messagebox_timeout_err/caption")),
                                    texts->text(QStringLiteral("/messagebox_timeout_err/message")) +
                                        QStringLiteral("<br>"),
                                    QMessageBox::Warning, QMessageBox::NoButton, QStringLiteral("VRHELPREQTIMEOUT"));
    }
    QApplication::restoreOverrideCursor();
    if (answer == QMessageBox::Retry) {
        if (QPushButton* send = formButton(helpForm, "Send")) {
            send->setEnabled(true);
            send->animateClick(200);
        }
    } else if (answer == QMessageBox::Cancel) {
        safeCloseForm(QString::fromLatin1(kFormName));
    }
}

void VRBarGui::onCancelClicked()
{
    QApplication::restoreOverrideCursor();
    if (findTopLevelWidget(QString::fromLatin1(kFormName)) && helpForm)
        helpForm->close();
}

void VRBarGui::showPictureMenu(int row, Qt::KeyboardModifiers modifiers)
{
    QPushButton* send = formButton(helpForm, "Send");
    if (!send || !send->isEnabled() || !picModel)
        return;
    if (modifiers & Qt::ControlModifier) {
        if (row != picModel->firstFreeRow())
            picModel->removeRow(row);
        return;
    }
    QMenu* menu = pictureMenuFor(row);
    if (!menu)
        return;
    menu->exec(QCursor::pos());
    delete menu;
}

QMenu* VRBarGui::pictureMenuFor(int row)
{
    if (!picModel)
        return nullptr;
    if (row == picModel->firstFreeRow()) {
        auto* menu = new QMenu(QStringLiteral("Add menu"));
        menu->addAction(formText(QStringLiteral("takeScreenshotAction")), this, &VRBarGui::takeScreenshot);
        QAction* paste =
            menu->addAction(formText(QStringLiteral("pasteImgFromClipboardAction")), this, &VRBarGui::pasteImageFromClipboard);
        const QMimeData* mime = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
        paste->setEnabled(mime && mime->hasImage());
        menu->addAction(formText(QStringLiteral("attachImgFileAction")), this, &VRBarGui::attachImageFile);
        return menu;
    }
    auto* menu = new QMenu(QStringLiteral("Del menu"));
    menu->addAction(formText(QStringLiteral("delImageAction")), this, [this, row] { confirmDeleteImage(row); });
    menu->addAction(formText(QStringLiteral("copyImgToClipboardAction")), this, [this, row] { copyImageToClipboard(row); });
    return menu;
}

void VRBarGui::takeScreenshot()
{
    if (!helpForm || !picModel)
        return;
    const QRect geometry = helpForm->geometry();
    helpForm->hide();
    QApplication::processEvents();
    QThread::msleep(20);
    QApplication::processEvents();
    QThread::msleep(200);
    for (int i = 0; i < 10 && (QApplication::queryKeyboardModifiers() & Qt::ControlModifier); ++i) {
        QApplication::processEvents();
        QThread::msleep(50);
    }
    picModel->addPicture(QPixmap());
    if (!helpForm)
        return;
    helpForm->setGeometry(geometry);
    helpForm->show();
    if (auto* list = helpForm->findChild<QListView*>(QStringLiteral("pictures")))
        list->viewport()->repaint();
    QApplication::processEvents();
    QThread::msleep(20);
    helpForm->show();
}

void VRBarGui::pasteImageFromClipboard()
{
    if (picModel)
        picModel->addPicture(QApplication::clipboard()->pixmap(QClipboard::Clipboard));
}

void VRBarGui::attachImageFile()
{
    const QString path = seams.chooseImageFile ? seams.chooseImageFile() : QString();
    if (!path.isEmpty())
        attachImagePath(path);
}

bool VRBarGui::attachImagePath(const QString& path)
{
    QPixmap picture;
    if (!picture.load(path)) {
        QMessageBox::warning(this, QStringLiteral("Error"), QStringLiteral("File invalid or corrupted."),
                             QMessageBox::Ok);
        return false;
    }
    const int screenHeight =
        QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry().height() : 0;
    return picModel && picModel->addPicture(fitPictureHeight(picture, screenHeight));
}

void VRBarGui::confirmDeleteImage(int row)
{
    QMessageBox box(QMessageBox::Question, formText(QStringLiteral("confirmationTitle")),
                    formText(QStringLiteral("confirmationDeleteMessage")), QMessageBox::Yes | QMessageBox::No,
                    QApplication::desktop());
    box.button(QMessageBox::Yes)->setText(formText(QStringLiteral("yesButton")));
    box.button(QMessageBox::No)->setText(formText(QStringLiteral("noButton")));
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlags((windowFlags() | Qt::WindowStaysOnTopHint) & ~Qt::WindowContextHelpButtonHint);
    box.setWindowIcon(mainIcon);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::No && picModel)
        picModel->removeRow(row);
}

void VRBarGui::copyImageToClipboard(int row)
{
    if (!picModel)
        return;
    if (const QPixmap* p = picModel->picture(row))
        QApplication::clipboard()->setImage(p->toImage(), QClipboard::Clipboard);
}
