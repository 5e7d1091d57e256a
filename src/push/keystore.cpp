/*
 * Stores each destination's server and stream key as one compact JSON value in the Secret Service,
 * found by a single schema attribute that holds the target name derived from the id. Each keyring
 * command checks the id first, then goes through with_service. with_service gives up at once when
 * no session bus is known; otherwise it creates a Deadline whose cancellable bounds both the
 * service connection and the call made inside fn. Lookups parse the stored value with read_saved,
 * and stores build it with write_saved from trimmed fields. The plain copies of the value held
 * here are zero-filled after use.
 */
#include "push/keystore.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "identity/identity.h"
#include "platform/thread.h"
#include "platform/utf8.h"

namespace push {
namespace {

constexpr std::size_t kMaxField = 1024;
constexpr std::string_view kTargetPrefix = "Orvellascope/stream/";

// Built once. The name is a static string, so the c_str pointer kept in the schema stays valid for
// the rest of the program. The attribute entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const std::string name = std::string(identity::kIdentifier) + ".StreamKey";
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = name.c_str();
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Whether a session bus can be reached without starting one: its address is set, or the
// user's runtime folder holds its socket. Without one the store answers at once.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A runtime folder that is unset or not absolute counts as no bus, so a relative path is never
  // probed against the current directory.
  if (!runtime || runtime[0] != '/') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels the keyring calls of one command when they take longer than the limit (a locked
// keyring's unlock prompt included).
class Deadline {
 public:
  // The watch thread holds its own reference to State, so it may outlive the Deadline. It waits up
  // to kKeyringLimit for done and otherwise cancels, which makes a pending sync call that uses
  // this cancellable return early.
  Deadline() : state_(std::make_shared<State>()) {
    state_->cancellable = g_cancellable_new();
    auto s = state_;
    auto started = platform::spawn_detached("keyring-limit", [s] {
      std::unique_lock lk(s->mu);
      if (!s->cv.wait_for(lk, kKeyringLimit, [&] { return s->done; })) g_cancellable_cancel(s->cancellable);
    });
    if (!started) g_cancellable_cancel(state_->cancellable);  // no watch: do not start unbounded calls
  }
  // done is set under the mutex before the notify, so a watcher that has not started waiting yet
  // sees done in its predicate and exits without cancelling.
  ~Deadline() {
    {
      std::lock_guard lk(state_->mu);
      state_->done = true;
    }
    state_->cv.notify_all();
  }
  GCancellable* get() const { return state_->cancellable; }

 private:
  struct State {
    GCancellable* cancellable = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Whichever of the Deadline and the watch thread drops State last releases the cancellable.
    ~State() { g_object_unref(cancellable); }
  };
  std::shared_ptr<State> state_;
};

// Runs fn(service, cancellable, attributes) against the Secret Service; false when there is
// none or fn fails.
template <class Fn>
bool with_service(const std::string& target, Fn fn) {
  if (!session_bus_known()) return false;
  Deadline deadline;
  GError* error = nullptr;
  // Connecting and opening the session use the same cancellable as fn's later calls, so the whole
  // command shares one limit counted from the Deadline's construction.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &error);
  if (!service) {
    g_clear_error(&error);
    return false;
  }
  // The D-Bus proxy timeout is set to the same limit in milliseconds (3000), as a second bound on
  // each method call.
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service), static_cast<gint>(kKeyringLimit.count()));
  // The table holds the one attribute, target; a null table makes the result false without calling
  // fn.
  GHashTable* attributes = secret_attributes_build(schema(), "target", target.c_str(), nullptr);
  bool ok = attributes && fn(service, deadline.get(), attributes);
  if (attributes) g_hash_table_unref(attributes);
  g_object_unref(service);
  return ok;
}

std::string trimmed(std::string_view s) { return std::string(platform::utf8::trim_white_space(s)); }

// Members are kept in insertion order, so the dump puts server before key.
shell::ordered_json saved_json(const Saved& s) {
  shell::ordered_json o;
  o["server"] = s.server;
  o["key"] = s.key;
  return o;
}

}  // namespace

// Example: "cam-1" passes and gives the prefix followed by "cam-1". "cam 1" fails at the space,
// and a 65-character id fails before the loop. The test is byte by byte, so any byte of a
// multibyte UTF-8 character fails.
std::expected<std::string, std::string> stream_key_target(std::string_view id) {
  if (id.empty() || id.size() > 64) return std::unexpected("id");
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected("id");
  }
  return std::string(kTargetPrefix) + std::string(id);
}

std::string write_saved(const Saved& s) { return saved_json(s).dump(); }

std::optional<Saved> read_saved(std::string_view blob) {
  // One set of member names per object that is open during parsing, so a name repeated at any
  // depth is caught, while the same name in two sibling objects is allowed.
  std::vector<std::set<std::string>> keys;  // member names per open object
  bool duplicate = false;
  auto watch = [&](int, shell::json::parse_event_t event, shell::json& parsed) {
    using E = shell::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty() && parsed.is_string()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // Always true: nothing is dropped from the parsed value, and duplicates are only flagged.
    return true;
  };
  // With exceptions off, malformed input gives a discarded value instead of throwing.
  shell::json v = shell::json::parse(blob.begin(), blob.end(), watch, /*allow_exceptions=*/false);
  if (duplicate || v.is_discarded() || !v.is_object()) return std::nullopt;
  auto server = v.find("server");
  auto key = v.find("key");
  // Both members must be strings; other members are ignored.
  if (server == v.end() || key == v.end() || !server->is_string() || !key->is_string()) return std::nullopt;
  return Saved{server->get<std::string>(), key->get<std::string>()};
}

std::expected<std::optional<Saved>, std::string> key_get(std::string_view id) {
  auto target = stream_key_target(id);
  if (!target) return std::unexpected(target.error());
  std::optional<Saved> found;
  // with_service's result is dropped. A missing bus, a timeout, a failed lookup, a missing item
  // and an unreadable value all leave found empty, so the caller gets null and not an error.
  with_service(*target, [&](SecretService* service, GCancellable* cancel, GHashTable* attributes) {
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(service, schema(), attributes, cancel, &error);
    g_clear_error(&error);
    if (!value) return false;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // A null byte pointer becomes an empty blob, which read_saved rejects.
    std::string blob(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    found = read_saved(blob);
    std::fill(blob.begin(), blob.end(), '\0');
    return true;
  });
  return found;
}

std::expected<void, std::string> key_set(std::string_view id, std::string_view server, std::string_view key) {
  auto target = stream_key_target(id);
  if (!target) return std::unexpected(target.error());
  // The limits apply to the raw lengths, before trimming, so surrounding white space counts toward
  // kMaxField.
  if (server.size() > kMaxField || key.size() > kMaxField) return std::unexpected("too-long");
  std::string blob;
  try {
    // Dumping throws on a field that is not valid UTF-8, and that case is reported as credential.
    blob = write_saved({trimmed(server), trimmed(key)});
  } catch (const shell::json::exception&) {
    return std::unexpected("credential");  // not UTF-8: cannot be stored as written
  }
  bool ok = with_service(*target, [&](SecretService* service, GCancellable* cancel, GHashTable* attributes) {
    SecretValue* value = secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                target->c_str(), value, cancel, &error);
    g_clear_error(&error);
    secret_value_unref(value);
    return stored == TRUE;
  });
  // The blob is zeroed whether or not the store succeeded.
  std::fill(blob.begin(), blob.end(), '\0');
  // No bus, a timeout and a refused store all give credential.
  if (!ok) return std::unexpected("credential");
  return {};
}

std::expected<void, std::string> key_del(std::string_view id) {
  auto target = stream_key_target(id);
  if (!target) return std::unexpected(target.error());
  // Every failure is ignored, including no bus and no matching item, so deletion reports success
  // once the id is valid.
  with_service(*target, [&](SecretService* service, GCancellable* cancel, GHashTable* attributes) {
    GError* error = nullptr;
    secret_service_clear_sync(service, schema(), attributes, cancel, &error);
    g_clear_error(&error);
    return true;
  });
  return {};
}

shell::Answer cmd_push_key_get(shell::Invoke&, const lib::IdArgs& a) {
  auto r = key_get(a.id);
  if (!r) return shell::fail(r.error());
  if (!*r) return shell::ok_null();
  return shell::ok(saved_json(**r));
}

shell::Answer cmd_push_key_set(shell::Invoke&, const KeySetArgs& a) {
  auto r = key_set(a.id, a.server, a.key);
  if (!r) return shell::fail(r.error());
  return shell::ok_null();
}

shell::Answer cmd_push_key_del(shell::Invoke&, const lib::IdArgs& a) {
  auto r = key_del(a.id);
  if (!r) return shell::fail(r.error());
  return shell::ok_null();
}

}  // namespace push
