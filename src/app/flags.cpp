/*
 * Reads the command line into Options and writes the usage text, both from one table of flags
 * built by Defs. ParseFlags looks each name up there, checks the value by the flag's type and only
 * then hands it to the entry's setter, so the setters do no checking of their own. The first bad
 * flag ends the parse with an error and the options read so far are dropped. When a flag is
 * repeated, the last value stands.
 */
#include "app/flags.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace qv::app {

namespace {

// Integer with base prefixes (0x, 0o, 0b, leading 0) and optional sign.
// Returns "" when valid (the value in out), else the reason.
std::string ParseInt(const std::string& v, long long& out) {
  // The sign is set aside so that the prefix can be found behind it, then put back for the
  // conversion: "-0x10" becomes "-10" in base 16, which is -16.
  std::string s = v;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  std::string body = s.substr(i);
  int base = 10;
  std::string digits = body;
  // The prefixes need a digit after them: "0x" alone falls through to the leading-zero case, where
  // "x" is refused. A lone "0" stays decimal.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X'))
    base = 16, digits = body.substr(2);
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O'))
    base = 8, digits = body.substr(2);
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B'))
    base = 2, digits = body.substr(2);
  else if (body.size() > 1 && body[0] == '0')
    base = 8, digits = body.substr(1);
  // Catches an empty value and a lone sign.
  if (digits.empty()) return "parse error";
  // Each character is checked here because strtoll would skip leading blanks and stop quietly at
  // the first bad character. "08" fails, as 8 is no octal digit; 99 is above every base used.
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return "parse error";
  }
  // strtoll sets errno only on failure, so an older ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  out = std::strtoll((s.substr(0, i) + digits).c_str(), nullptr, base);
  if (errno == ERANGE) return "value out of range";
  return "";
}

struct FlagDef {
  // Decides how ParseFlags reads the value and which type word the usage shows.
  enum Type { kBool, kInt, kString } type;
  std::string help;
  std::string def;  // shown in usage when not the zero value
  // Expects text already checked for the type; a boolean arrives as exactly "true" or "false".
  std::function<void(Options&, const std::string&)> set;
};

// The default texts here are for the usage only. The values in force come from the initialisers in
// Options and, for "data", from ParseFlags, so a changed default must be changed in both places.
std::map<std::string, FlagDef> Defs(const std::string& default_data) {
  std::map<std::string, FlagDef> d;  // sorted, as the usage lists them
  // The setter ignores ParseInt's result because ParseFlags has already refused unreadable
  // numbers.
  d["port"] = {FlagDef::kInt, "Puerto de escucha del servidor web", "8085",
               [](Options& o, const std::string& v) { ParseInt(v, o.port); }};
  d["listen-host"] = {FlagDef::kString, "Interfaz de red de escucha", "127.0.0.1",
                      [](Options& o, const std::string& v) { o.listen_host = v; }};
  d["server-mode"] = {FlagDef::kBool, "Ejecutar como servidor web multiusuario aislado en la nube", "",
                      [](Options& o, const std::string& v) { o.server_mode = v == "true"; }};
  d["trusted-proxy"] = {FlagDef::kString,
                        "Modo servidor: proxies (direcciones o rangos separados por comas) cuya dirección de cliente "
                        "(X-Real-IP, X-Forwarded-For) se acepta",
                        "127.0.0.0/8,::1", [](Options& o, const std::string& v) { o.trusted_proxy = v; }};
  d["downloads"] = {FlagDef::kString,
                    "Directorio de descargas; por defecto en datos del usuario (conserva ./downloads si ya existe)", "",
                    [](Options& o, const std::string& v) { o.downloads = v; }};
  d["data"] = {FlagDef::kString, "Directorio de datos locales de Quorvane", default_data,
               [](Options& o, const std::string& v) { o.data = v; }};
  d["no-browser"] = {FlagDef::kBool, "No abrir automáticamente el navegador", "",
                     [](Options& o, const std::string& v) { o.no_browser = v == "true"; }};
  d["no-watchdog"] = {FlagDef::kBool, "Desactivar temporizador de inactividad automática (modo servicio/desarrollo)",
                      "", [](Options& o, const std::string& v) { o.no_watchdog = v == "true"; }};
  d["static-dir"] = {FlagDef::kString,
                     "Directorio local de archivos estáticos (modo desarrollo: ver cambios con Ctrl+F5 sin recompilar)",
                     "", [](Options& o, const std::string& v) { o.static_dir = v; }};
  d["license-server"] = {FlagDef::kString, "Servidor central HTTPS; opcional si está configurado en la distribución",
                         "", [](Options& o, const std::string& v) { o.license_server = v; }};
  d["no-auto-update"] = {FlagDef::kBool, "No consultar ni instalar automáticamente nuevas versiones", "",
                         [](Options& o, const std::string& v) { o.no_auto_update = v == "true"; }};
  d["update-health"] = {FlagDef::kString, "Confirmación interna de arranque del actualizador", "",
                        [](Options& o, const std::string& v) { o.update_health = v; }};
  return d;
}

// Boolean spellings accepted after "=".
bool ParseBool(const std::string& v, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* t : kTrue)
    if (v == t) return out = true, true;
  for (auto* f : kFalse)
    if (v == f) return out = false, true;
  return false;
}

}  // namespace

std::string UsageText(const std::string& default_data) {
  std::string out = "Usage of vantrel-server:\n";
  // Gives, for example, "  -port int", then an indented line with the help and " (default 8085)".
  // Only string defaults are quoted, and booleans show no type word.
  for (const auto& [name, def] : Defs(default_data)) {
    out += "  -" + name;
    if (def.type == FlagDef::kInt) out += " int";
    if (def.type == FlagDef::kString) out += " string";
    out += "\n    \t" + def.help;
    if (!def.def.empty()) {
      if (def.type == FlagDef::kString)
        out += " (default \"" + def.def + "\")";
      else
        out += " (default " + def.def + ")";
    }
    out += "\n";
  }
  return out;
}

const base::Error& ErrHelp() {
  // Built once on first use, so every caller gets the same object.
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInvalidInput, "flag: help requested");
  return e;
}

base::Result<Options> ParseFlags(const std::vector<std::string>& args, const std::string& default_data) {
  Options out;
  out.data = default_data;
  auto defs = Defs(default_data);
  auto bad = [](std::string msg) { return base::Fail(base::ErrorKind::kInvalidInput, std::move(msg)); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" also counts as a non-flag.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string name = a.substr(dashes);
    // Refuses "---x", "-=x" and "--=x", which hold no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-data=/a=b" gives the value "/a=b". The value is taken before
    // name is cut short.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = defs.find(name);
    if (it == defs.end()) {
      // Asked only after the lookup fails, so a flag defined as "h" or "help" would take
      // precedence.
      if (name == "help" || name == "h") return base::Fail(ErrHelp());
      return bad("flag provided but not defined: -" + name);
    }
    const FlagDef& def = it->second;
    if (def.type == FlagDef::kBool) {
      // A bare boolean means true and never takes the next argument: in "-no-browser false" the
      // word "false" ends the flags.
      bool b = true;
      if (has_value && !ParseBool(value, b))
        return bad("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      // Reduces the accepted spellings to the two words the setters compare with; "T" arrives as
      // "true".
      def.set(out, b ? "true" : "false");
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like, even with a leading dash, and moves i past
      // it so that it isn't read as a flag.
      value = args[++i];
    }
    if (def.type == FlagDef::kInt) {
      long long ignored = 0;
      // Runs only for the check; the setter parses the text again. An empty value, as in "-port=",
      // fails here.
      if (auto why = ParseInt(value, ignored); !why.empty())
        return bad("invalid value \"" + value + "\" for flag -" + name + ": " + why);
    }
    def.set(out, value);
  }
  return out;
}

}  // namespace qv::app
