/*
 * Turns sign-in and registration bodies into records and builds the JSON answers that go back. A
 * registration passes through readRegistration, which decodes, then prechecks, and stops at the
 * first failure after writing the refusal itself. A login is only decoded, so its caller handles
 * the error. Nothing here keeps state between calls.
 */
#include "api/session_bodies.h"

#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "api/respond.h"
#include "base/member_reader.h"
#include "base/strings.h"

namespace qv::api {

base::Result<LoginBody> decodeLoginBody(std::string_view body) {
  constexpr std::string_view kBad = "Datos de acceso inválidos";
  auto obj = DecodeObjectBody(body, kSessionBodyLimit);
  // The decoder's own error is dropped for the general sentence, while a failed field below keeps
  // its cause wrapped under that sentence.
  if (!obj) return base::Fail(base::InputError(std::string(kBad)));
  LoginBody out;
  base::MemberReader in(*obj);
  if (!in.Text("username", out.username).Text("password", out.password).Bool("remember", out.remember).ok())
    return base::Fail(base::Wrap(in.status().error(), kBad));
  out.username = std::string(base::TrimSpace(out.username));
  return out;
}

base::Result<RegisterBody> decodeRegisterBody(std::string_view body) {
  constexpr std::string_view kBad = "Datos de registro inválidos";
  auto obj = DecodeObjectBody(body, kSessionBodyLimit);
  if (!obj) return base::Fail(base::InputError(std::string(kBad)));
  RegisterBody out;
  base::MemberReader in(*obj);
  // These three reads are not tested here: the ok() that ends the next chain has to answer for
  // them too, so all five must go through the same reader.
  in.Text("full_name", out.full_name).Text("email", out.email).Text("password", out.password);
  if (!in.Text("password_confirm", out.password_confirm).Bool("remember", out.remember).ok())
    return base::Fail(base::Wrap(in.status().error(), kBad));
  return out;
}

base::Status precheckRegistration(RegisterBody& body) {
  body.email = base::ToLowerASCII(base::TrimSpace(body.email));
  // The dot may stand on either side of the "@": "a.b@host" passes, "ana@host" does not.
  if (body.email.empty() || body.email.find('@') == std::string::npos || body.email.find('.') == std::string::npos)
    return base::Fail(base::ErrorKind::kInvalidInput, "Por favor, ingresa un correo electrónico válido");
  if (body.password.size() < 6)
    return base::Fail(base::ErrorKind::kInvalidInput, "La contraseña debe tener al menos 6 caracteres");
  // A form that sends no confirmation leaves it empty and skips the comparison.
  if (!body.password_confirm.empty() && body.password_confirm != body.password)
    return base::Fail(base::ErrorKind::kInvalidInput, "Las contraseñas no coinciden");
  return base::Ok();
}

base::Json SessionStatusAnswer(const SessionStatus& s) {
  base::Json out = base::Json::object();
  out["active"] = s.Active;
  out["authenticated"] = s.Authenticated;
  if (!s.Code.empty()) out["code"] = s.Code;
  out["guest_mode"] = s.GuestMode;
  // The pairs hold pointers so the optionals are not copied into the list. Presence decides, not
  // content: a member set to "" is still written, unlike code above.
  for (const auto& [key, value] : {std::pair{"machine_id", &s.MachineID},
                                   {"username", &s.Username},
                                   {"full_name", &s.FullName},
                                   {"email", &s.Email},
                                   {"message", &s.Message}}) {
    if (*value) out[key] = **value;
  }
  if (s.Web) out["platform_mode"] = "web";
  if (s.SessionEnded) out["session_ended"] = true;
  return out;
}

base::Json signedInAnswer(const std::string& username, const std::string& full_name, int64_t adopted) {
  base::Json out = base::Json::object();
  out["success"] = true;
  out["authenticated"] = true;
  out["guest_mode"] = false;
  out["username"] = username;
  out["full_name"] = full_name;
  out["adopted_companies"] = adopted;
  return out;
}

std::optional<RegisterBody> readRegistration(const net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = decodeRegisterBody(r.body);
  if (!body) {
    respondError(w, body.error());
    return std::nullopt;
  }
  // The precheck edits the record in place, so the one returned carries the normalised e-mail.
  if (auto st = precheckRegistration(*body); !st) {
    respondError(w, st.error());
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace qv::api
