// The server's answer to a login or registration, read the way the login
// controller reads an accepted answer (HTTP 2xx, 401, 403 with a body): the
// masked log form of the body, the global actions (searched in the answer's
// top-level texts), the granted session, the log texts of the result and,
// for a successful answer, the result saved into the settings stores of a
// private installation root.
//
// Input: the answer's body. The request is a login of agent 4.2.0 with the
// host "https://srv.example.com" (no suspension waits).

#include "fuzz_support.h"

#include "agent-common/json_document.h"

#include "agent-common/commonutils_text.h"
#include "qt-svclib/login/login_controller.h"

#include <QByteArray>
#include <QJsonDocument>

using Corvanta::QtPart::LoginController;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    Corvanta::Fuzz::ScopedInstallRoot root;
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (body.trimmed().isEmpty())
        return 0; // refused before it is read

    (void)CommonUtils::sanitizeLogPayload(body.toStdString());
    QJsonParseError error{};
    const QJsonDocument document = Corvanta::Common::parseJsonDocument(body, &error);
    if (error.error != QJsonParseError::NoError)
        return 0;

    LoginController controller;
    auto& request = controller.authRequest();
    request.host = QStringLiteral("https://srv.example.com");
    request.version = QStringLiteral("4.2.0");
    request.machineId = QStringLiteral("V5;machine");
    request.suspendIterationCount = 0;
    request.ignoreVersionMismatch = size % 2 == 0;
    const bool reRegister = size % 3 == 0;
    controller.authResult().rawResponse = QString::fromUtf8(body);
    if (!controller.handleGlobalActions(body, reRegister))
        controller.handleRegisterAndLoginResponse(document.object(), reRegister);

    auto& result = controller.authResult();
    (void)LoginController::authResultText(result);
    (void)LoginController::sessionDataText(result.sessionData);
    (void)LoginController::settingsDataText(result.settingsData);
    if (result.resultSuccess && !result.sessionData.sessionKey.isEmpty() && !result.handleStopProcess)
        (void)LoginController::saveAuthResult(result);
    return 0;
}
