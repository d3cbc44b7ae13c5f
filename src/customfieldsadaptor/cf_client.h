#pragma once
// The client half of the custom-field socket: one function per operation of
// corvanta-cli. Each opens its own connection to the agent, exchanges one to
// three messages with bounded waits, checks the replies and returns a status
// (0 success, 1 failure) with the text to print. Nothing is kept between calls.

#include <QString>

class QLocalSocket;
class QTextStream;
class QJsonObject;

namespace CFAdaptor {

struct CommandResult {
    int code = 0; // 0 success, 1 error, -1 unknown command (argument grammar only)
    QString text;
};

// Text renders a reply through CFOperation::toString, Json as its compact JSON.
enum class OutFormat : int { Text = 0, Json = 1 };

// Length of one wait for reply data; a reply gets 60 of them (500 ms each
// unless changed, which only tests do).
int replyWaitRoundMs();
void setReplyWaitRoundMs(int ms);

// Collects the reply until it forms one JSON object, waiting up to 60
// rounds; the object is empty when no complete reply arrived (the agent did
// not answer in time, closed the connection or sent bytes that are no reply).
QJsonObject readFullSocketResponseSync(QLocalSocket& socket, QTextStream& stream);

CommandResult ipcGetCF(const QString& name, OutFormat format);
CommandResult ipcSetCF(const QString& name, const QString& value, OutFormat format);
CommandResult ipcClearCF(const QString& name, OutFormat format);
CommandResult ipcOptionsCF(const QString& name, OutFormat format);
CommandResult ipcGetAll(OutFormat format, QString listing);
CommandResult ipcInfo(const QString& name, OutFormat format);
CommandResult ipcTemplatesCF(OutFormat format, QString listing);
CommandResult ipcDocumentsCF(const QString& templateIdOrName, OutFormat format, QString listing);
CommandResult ipcIGetByDocumentNameCF(const QString& templateIdOrName, const QString& documentName,
                                      const QString& name, OutFormat format);
CommandResult ipcIGetByDocumentIdCF(const QString& documentId, const QString& name, OutFormat format);
CommandResult ipcIGetByTemplateNameCF(const QString& templateIdOrName, const QString& name, OutFormat format);
CommandResult ipcIGetAllByIdCF(const QString& documentId, OutFormat format);
CommandResult ipcIGetAllByNameCF(const QString& templateId, const QString& documentName, OutFormat format);
CommandResult ipcISetByTemplateNameCF(const QString& templateIdOrName, const QString& name, const QString& value,
                                      OutFormat format);
CommandResult ipcISetByDocumentNameCF(const QString& templateIdOrName, const QString& documentName,
                                      const QString& name, const QString& value, OutFormat format);
CommandResult ipcIClearByTemplateNameCF(const QString& templateIdOrName, const QString& name, OutFormat format);
CommandResult ipcIClearByDocumentNameCF(const QString& templateIdOrName, const QString& documentName,
                                        const QString& name, OutFormat format);
CommandResult ipcIOptionsByTemplateNameCF(const QString& templateIdOrName, const QString& name, OutFormat format);
CommandResult ipcIOptionsByDocumentNameCF(const QString& templateIdOrName, const QString& documentName,
                                          const QString& name, OutFormat format);
CommandResult ipcTagGet(OutFormat format);
CommandResult ipcTagGetAll(OutFormat format);
CommandResult ipcTagSet(const QString& tagName, OutFormat format);
CommandResult ipcTagClear(const QString& tagName, OutFormat format);

} // namespace CFAdaptor
