// The fixed texts of corvanta-cli: usage and the stdin codec explanation.

#include "customfieldsadaptor/cf_cli.h"

#include <QTextCodec>
#include <QTextStream>

#include <cstdio>

namespace CFAdaptor {

namespace {

const char* const kUsage[] = {
    "corvanta-cli - CLI tool to access and manage Corvanta Agent Custom Fields.",
    "  --direct-out - optional modifier for Windows to force use 'stdout/stderr' instead of 'WriteConsoleW/WriteFile'. "
    "For e.g.: %CORVANTACLI% --direct-out get <attribute name>",
    "",
    "Usage:",
    "  help - show this text",
    "  codecs - displays an explanation about optional codec support and lists available text codecs for processing "
    "data over the 'stdin' channel for 'set' and 'org-set' operations. This is especially helpful when using legacy "
    "Windows cmd.exe.",
    "  Device global / Role fields:",
    "    get <attribute name> - get value of the attribute with specified name",
    "        hint: 'secure' fields accessible only from automation scripts",
    "    set <attribute name> \"<attribute value / comma-separated values list>\" - set value to the specified "
    "attribute (quotes required if you have spaces in value)",
    "        --stdin[=<codepage>] - optional modifier to use piped data. For e.g.: dir | %CORVANTACLI% set "
    "--stdin=UTF-8 <attribute name>",
    "    clear <attribute name> - clear value (represents as NULL)",
    "    options <attribute name> - get list of the valid values for attribute name (actual for drop-down and "
    "multi-select attributes)",
    "  Documentation fields read:",
    "    templates - get list of the templates, which has documents and attributes",
    "        --ids, --names - optional modifiers",
    "    documents \"<template id/name>\" - get list of the documents for template by id or name (quotes required)",
    "        --ids, --names - optional modifiers",
    "    get \"<template id/name>\" \"<document name>\" <attribute name> - get attribute from document by document "
    "name and template id/name (quotes required)",
    "    get \"<single template name>\" <attribute name> - get attribute from single document by template name "
    "(quotes required)",
    "  Documentation fields write:",
    "    org-set \"<template id/name>\" \"<document name>\" <attribute name> \"<attribute value / comma-separated "
    "values list>\" - set attribute to the specified document/attribute by document name and template id/name "
    "(quotes required)",
    "        --stdin[=<codepage>] - optional modifier to use piped data. For e.g.: dir | %CORVANTACLI% org-set "
    "--stdin=UTF-8 \"<template id/name>\" \"<document name>\" <attribute name>",
    "    org-set \"<single template name>\" <attribute name> \"<attribute value / comma-separated values list>\" - "
    "set attribute to single document/attribute by template name (quotes required)",
    "        --stdin[=<codepage>] - optional modifier to use piped data. For e.g.: dir | %CORVANTACLI% org-set "
    "--stdin=UTF-8 \"<single template name>\" <attribute name>",
    "    org-clear \"<template id/name>\" \"<document name>\" <attribute name> - clear value of document by document "
    "name and template id/name (quotes required, represents as NULL)",
    "    org-clear \"<single template name>\" <attribute name> - clear value of single document by template name "
    "(quotes required, represents as NULL)",
    "    org-options \"<template id/name>\" \"<document name>\" <attribute name> - get list of the valid values for "
    "document attribute name by document name and template id/name (actual for drop-down and multi-select "
    "attributes)",
    "    org-options \"<single template name>\" <attribute name> - get list of the valid values for single document "
    "attribute name by template name (actual for drop-down and multi-select attributes)",
    "",
    "  Device tags:",
    "    tag-get - get list of the assigned device tags",
    "    tag-options - get list of the available device tags",
    "        hint: device tags accessible only from automation scripts",
    "    tag-set \"<tag name>\" - assign/add specified tag to device (quotes required if you have spaces in tag name)",
    "        hint: recommended to avoid/strip special symbols in tag names, because terminal emulators can interpret "
    "them even in quotes",
    "    tag-clear \"<tag name>\" - unassign/remove specified tag from device (quotes required if you have spaces in "
    "tag name)",
    "",
    "Output format:",
    "  exit codes: 0 - Success, 1 - Error",
    "    on success: exit with 0",
    "    on error:   exit with 1 and print error description",
    "  to read exit code: Win: 'echo %errorlevel%', Unix: 'echo $?'",
    "",
    "Attribute types:",
    "  CheckBox - Boolean type, acceptable values: 0, 1, true, false",
    "  Numeric - Integer type, values range from -2147483648 to 2147483647, supports Advanced Input filter settings",
    "  Decimal - Float type, values range from -9999999.999999 to 9999999.999999, supports Advanced Input filter "
    "settings",
    "  TextMultiLine, Text - regular string",
    "  TextEmail - regular string, should match basic RFC 5322 Email format (Latin letters in lower/upper cases, "
    "digits, @, _ and .)",
    "  TextIpAddress - regular string, should match IPv4 or IPv6 format, supports Advanced Input filter settings",
    "  TextPhone - regular string, should match E.164 phone number format",
    "  TextUrl - regular string, should be valid URL with 'scheme://' part",
    "  TextEncrypted - regular encrypted string, supports Advanced Input filter settings (write-only for "
    "Documentation)",
    "  DateTime - Integer seconds since start of Unix epoch or ISO format 'yyyy-MM-ddTHH:mm:ss' without TimeZone (UTC)",
    "  Date - Integer seconds since start of Unix epoch or ISO format 'yyyy-MM-dd'",
    "  Time - Integer seconds since start of the day (0-86400) or ISO format 'HH:mm:ss' without TimeZone (UTC)",
    "  MultiSelect - list of unique options (see <options> command)",
    "  MultiSelectNode, MultiSelectClient, MultiSelectClientLocation - (read-only by CLI) organization-related data",
    "  Dropdown - one unique option (see <options> command)",
    "  DropdownNode, DropdownClient, DropdownClientLocation - (read-only by CLI) organization-related data",
    "  Attachment - (read-only by CLI) JSON-object with information about file",
    "  WYSIWYG - JSON-object with HTML and TEXT content (image blob upload not supported by CLI)",
};

const char* const kCodecs[] = {
    "Please note that the codec specified via --stdin=<codepage> must match the current terminal session's codepage.",
    "This setting simply tells the corvanta-cli utility which codepage to use when interpreting input data.",
    "",
    "The default codepage is System, which typically matches the current OS localization.",
    "For macOS/Linux default is usually UTF-8. For Windows default is usually OEM/language-specific codepage.",
    "",
    "For example:",
    "- for 'cmd.exe' with codepage 437 (by chcp 437), should be used '--stdin=CP437' to interpret the input data "
    "correctly.",
    "- for 'cmd.exe' with codepage 65001 (by chcp 65001), should be used '--stdin=UTF-8' to interpret the input data "
    "correctly.",
    "- for 'powershell.exe' with any codepage, usually should be used provided Vemra PowerShell module functions "
    "*-Set-Piped which automatically cover codepages support.",
    "",
    "The list below includes all available codecs supported by corvanta-cli:",
};

} // namespace

void printHelp()
{
    QTextStream out(stdout, QIODevice::ReadWrite);
    for (const char* line : kUsage)
        out << QString::fromUtf8(line) << '\n';
}

void printCodecs()
{
    QTextStream out(stdout, QIODevice::ReadWrite);
    for (const char* line : kCodecs)
        out << QString::fromUtf8(line) << '\n';
    QStringList names;
    for (const QByteArray& name : QTextCodec::availableCodecs())
        names << QString::fromLatin1(name);
    out << names.join(QStringLiteral(", ")) << '\n';
    out << '\n';
}

} // namespace CFAdaptor
