#pragma once
// The bodies of the sign-in and registration requests, shared by the
// desktop session endpoints and the server-mode account hub.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/server.h"

namespace qv::api {

inline constexpr std::size_t kSessionBodyLimit = 32 * 1024;
// What a guest's session status says.
inline constexpr std::string_view kGuestSpaceActive = "Espacio local activo";

struct LoginBody {
  std::string username;  // trimmed
  std::string password;  // as sent
  bool remember = false;
};

struct RegisterBody {
  std::string full_name;
  std::string email;
  std::string password;
  std::string password_confirm;
  bool remember = false;
};

// The first JSON value of the body, read within kSessionBodyLimit bytes, as
// a record of these fields: unknown keys are ignored, null leaves a field
// empty, a value of another kind does not decode.
base::Result<LoginBody> decodeLoginBody(std::string_view body);
base::Result<RegisterBody> decodeRegisterBody(std::string_view body);

// The checks both registration endpoints make before the account store is
// asked, in order: the e-mail (trimmed, lower-cased) must hold "@" and ".",
// the password at least 6 bytes, and a non-empty confirmation must equal the
// password. The error is the answer's message; body.email is normalised.
base::Status precheckRegistration(RegisterBody& body);

// Decodes and checks a registration request, answering 400 itself when it
// is refused (nullopt then). full_name is as given: callers derive the
// display name from the e-mail when it is blank.
std::optional<RegisterBody> readRegistration(const net::ServerRequest& r, net::ResponseWriter& w);

// The session status as both the desktop and the server-mode status routes
// answer it. Members left empty are not written; platform_mode is written
// only for the server mode ("web").
struct SessionStatus {
  bool Active = false;
  bool Authenticated = false;
  std::string Code;  // why a session ended, when it did
  bool GuestMode = false;
  std::optional<std::string> MachineID;
  std::optional<std::string> Username;
  std::optional<std::string> FullName;
  std::optional<std::string> Email;
  std::optional<std::string> Message;
  bool Web = false;
  bool SessionEnded = false;
};
base::Json SessionStatusAnswer(const SessionStatus& s);

// The answer of a successful sign-in or registration: {success, authenticated,
// guest_mode, username, full_name, adopted_companies}; callers add the rest.
base::Json signedInAnswer(const std::string& username, const std::string& full_name, int64_t adopted);

}  // namespace qv::api
