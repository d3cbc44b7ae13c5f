#pragma once
// Switches of the credential command line
//   <program> /CREDENTIALS:NTDOMAIN /adduser:<alias> /USERNAME:<u> /PASSWORD:<p> /DOMAIN:<d>
// Each switch exists as an 8-bit text (the daemon's argument handling and the
// operation's output lines) and as a wide text (the parser works on the wide
// arguments).

namespace Corvanta::AgentLib::Credentials {

inline constexpr char CredentialsSwitch[] = "/CREDENTIALS:";
inline constexpr wchar_t CredentialsSwitchW[] = L"/CREDENTIALS:";
inline constexpr char NtDomainCredentialKind[] = "NTDOMAIN";
inline constexpr wchar_t NtDomainCredentialKindW[] = L"NTDOMAIN";

// Operations 1 to 4; the rest of the argument is the alias.
inline constexpr char AddUserSwitch[] = "/adduser:";
inline constexpr wchar_t AddUserSwitchW[] = L"/adduser:";
inline constexpr char ShowUserSwitch[] = "/showuser:";
inline constexpr wchar_t ShowUserSwitchW[] = L"/showuser:";
inline constexpr char DeleteUserSwitch[] = "/deluser:";
inline constexpr wchar_t DeleteUserSwitchW[] = L"/deluser:";
inline constexpr char RestoreUserSwitch[] = "/reuser:";
inline constexpr wchar_t RestoreUserSwitchW[] = L"/reuser:";

inline constexpr char DomainSwitch[] = "/DOMAIN:";
inline constexpr wchar_t DomainSwitchW[] = L"/DOMAIN:";
inline constexpr char UserNameSwitch[] = "/USERNAME:";
inline constexpr wchar_t UserNameSwitchW[] = L"/USERNAME:";
// The value after it is a secret: never printed or logged ("***").
inline constexpr char PasswordSwitch[] = "/PASSWORD:";
inline constexpr wchar_t PasswordSwitchW[] = L"/PASSWORD:";

// Member name under which the version-1 credential serializer stores a domain
// credential. A stored format: keep the text as it is.
inline constexpr char NtDomainSerializerKind[] = "Corvanta::AgentLib::Persistence::Serializers::v1::NTDOMAIN";

} // namespace Corvanta::AgentLib::Credentials
