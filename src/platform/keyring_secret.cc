// The credential store on Linux: items of the Secret Service's default collection, reached over the
// session bus through libsecret. Built as a module of its own (kelto-keyring-secret.so) that the
// program loads on first use, so commands that never touch the store do not load GLib. Nothing here ever
// unlocks a collection or shows a prompt: a store that would need the user's interaction is reported as
// unavailable, and there is no fallback to files.
//
// One connection and one open session serve the whole process: they are set up by the first operation
// (or `open`), and every later operation makes only the method calls it needs (a read is one search and
// one secret; a write one creation), so the lock and load of every session check stay cheap.
//
// Every call to the service goes out asynchronously on a main context of the store's own, which runs
// only while the store waits for an answer. The wait watches the run's cancellation and the operation's
// time limit, so a service that stopped answering holds nobody for the bus's own 25 seconds per call.
// The D-Bus path calls make one method call each, where the object calls first build proxies.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keyring.h"
#include "platform/keyring_module.h"

namespace kelto::platform {

namespace {

// Entry limits shared with the other platforms' stores.
constexpr std::size_t kMaxText = 2560;
constexpr std::size_t kMaxService = 511;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What one operation (Get, Set, Delete, DeleteAll) may take in all. A Secret Service answers in
// milliseconds; one that does not must not keep the caller, who holds the credential lock, waiting.
constexpr auto kOperationLimit = 5s;
// Once the run is cancelled the store still gets this long, counted from when it first noticed: a
// store that answers finishes a change under way (a refreshed session is kept), and the run still ends
// within 100 ms.
constexpr auto kGrace = 50ms;
// How long a request cut short gets to report back before it is left behind.
constexpr auto kSettle = 20ms;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using MainContext = std::unique_ptr<GMainContext, ContextUnref>;

// The main context of the calling thread while the store waits: answers to the calls started under it
// are dispatched there, and only this thread runs it.
class Running {
 public:
  explicit Running(GMainContext* c) : c_(c) {
    g_main_context_acquire(c_);
    g_main_context_push_thread_default(c_);
  }
  ~Running() {
    g_main_context_pop_thread_default(c_);
    g_main_context_release(c_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  GMainContext* c_;
};

// One request's answer, shared by the waiting store and the request's callback: a request the store
// gave up on may still answer later, and then finds its slot alive.
struct Answer {
  GAsyncResult* result = nullptr;
  int owners = 2;
};

void release(Answer* a) {
  if (--a->owners > 0) return;
  if (a->result != nullptr) g_object_unref(a->result);
  delete a;
}

void answered(GObject*, GAsyncResult* result, gpointer slot) {
  auto* a = static_cast<Answer*>(slot);
  a->result = static_cast<GAsyncResult*>(g_object_ref(result));
  release(a);
}

using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// The out-parameter of a GLib call; the error is freed with the slot.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  bool set() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  const char* message() const {
    return error_ != nullptr && error_->message != nullptr ? error_->message : "";
  }

 private:
  GError* error_ = nullptr;
};

const SecretSchema kSchema = [] {
  SecretSchema s{};
  s.name = "org.freedesktop.Secret.Generic";
  s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}();

// Attribute values travel as D-Bus strings: valid UTF-8 without NUL.
bool busText(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) == TRUE;
}

Attributes attributes(std::string_view service, const std::string_view* name) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  if (name != nullptr)
    g_hash_table_insert(table.get(), g_strdup("username"), g_strndup(name->data(), name->size()));
  return table;
}

// The service answers a request that needs the user (unlocking, confirming) with a prompt; libsecret
// would show it and wait. This service class refuses every prompt at once instead.
GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "interactive prompt refused");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer userData) {
  GTask* task = g_task_new(self, cancellable, callback, userData);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "interactive prompt refused");
  g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(reinterpret_cast<GTask*>(result), error));
}

GType noPromptServiceType() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "KeltoNoPromptSecretService", sizeof(SecretServiceClass),
      [](gpointer klass, gpointer) {
        auto* c = static_cast<SecretServiceClass*>(klass);
        c->prompt_sync = refusePromptSync;
        c->prompt_async = refusePromptAsync;
        c->prompt_finish = refusePromptFinish;
      },
      sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

using Paths = std::unique_ptr<gchar*, decltype(&g_strfreev)>;

struct VariantTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The GLib error's own words, for the debug lines.
std::string said(const ErrorSlot& error, const char* otherwise) {
  return error.set() ? std::string(error.message()) : std::string(otherwise);
}

class SecretKeyring final : public ModuleKeyring {
 public:
  // `cancelFd` becomes readable when the run is cancelled; -1 for none.
  explicit SecretKeyring(int cancelFd) : cancelFd_(cancelFd), loop_(g_main_context_new()) {}
  ~SecretKeyring() override {
    // Objects made under the store's main context leave their last clean-up to it; run that before the
    // context goes.
    service_.reset();
    while (g_main_context_iteration(loop_.get(), FALSE) == TRUE) {
    }
  }
  SecretKeyring(const SecretKeyring&) = delete;
  SecretKeyring& operator=(const SecretKeyring&) = delete;

  // The one connection and session of the process: the bus, the service with an open session, and the
  // default collection's path. Every later operation reuses them and makes only the calls it needs.
  Reach open(std::string& detail) override {
    if (service_) {
      detail = "Secret Service (the default collection " + collection_ + ")";
      return Reach::Ready;
    }
    begin();
    auto bus = await([](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
      g_bus_get(G_BUS_TYPE_SESSION, c, done, slot);
    });
    if (!bus) return unreached(bus.error(), detail);
    ErrorSlot busError;
    GPtr<GDBusConnection> connection(g_bus_get_finish(bus->get(), busError.out()));
    if (!connection) {
      detail = "no session bus: " + said(busError, "no connection");
      return Reach::Absent;
    }
    // The bus going away must fail the store's calls, not end the process.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);

    auto answer = await([](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
      secret_service_open(noPromptServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, c, done, slot);
    });
    if (!answer) return unreached(answer.error(), detail);
    ErrorSlot error;
    GPtr<SecretService> opened(secret_service_open_finish(answer->get(), error.out()));
    if (!opened || error.set()) {
      const bool absent = error.set() && error.get()->domain == G_DBUS_ERROR &&
                          (error.get()->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                           error.get()->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
      detail =
          std::string(absent ? "no Secret Service on the session bus: " : "the Secret Service failed: ") +
          said(error, "no service");
      return absent ? Reach::Absent : Reach::Unavailable;
    }
    auto alias = await([&opened](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
      secret_service_read_alias_dbus_path(opened.get(), SECRET_COLLECTION_DEFAULT, c, done, slot);
    });
    if (!alias) return unreached(alias.error(), detail);
    ErrorSlot aliasError;
    gchar* path = secret_service_read_alias_dbus_path_finish(opened.get(), alias->get(), aliasError.out());
    const std::string collection = path != nullptr ? path : "";
    g_free(path);
    if (collection.empty() || collection == "/") {
      detail = "the Secret Service has no default collection" +
               (aliasError.set() ? ": " + said(aliasError, "") : std::string());
      return Reach::Unavailable;
    }
    service_ = std::move(opened);
    collection_ = collection;
    detail = "Secret Service (the default collection " + collection_ + ")";
    return Reach::Ready;
  }

  std::string lastFailure() const override { return lastFailure_; }

  // Two calls: the search, then the one secret.
  std::expected<std::string, KeyringFailure> Get(std::string_view service, std::string_view name) override {
    if (!busText(service) || !busText(name)) return std::unexpected(KeyringFailure::NotFound);
    if (auto ready = ensure(); !ready) return std::unexpected(ready.error());
    auto found = search(attributes(service, &name));
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(KeyringFailure::NotFound);
    const std::string& item = found->front();
    auto answer = await([this, &item](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
      secret_service_get_secret_for_dbus_path(service_.get(), item.c_str(), c, done, slot);
    });
    if (!answer) return std::unexpected(answer.error());
    ErrorSlot error;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_service_get_secret_for_dbus_path_finish(service_.get(), answer->get(), error.out()));
    if (!value || error.set()) return unavailable(said(error, "the item has no secret"));
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    return std::string(data, size);
  }

  // One call: the item is created, or its secret replaced, in the default collection.
  std::expected<void, KeyringFailure> Set(std::string_view service, std::string_view name,
                                          std::string_view text) override {
    if (text.size() > kMaxText || service.size() > kMaxService || !busText(service) || !busText(name)) {
      return unavailable("the entry is larger than the store takes");
    }
    if (auto ready = ensure(); !ready) return std::unexpected(ready.error());
    const std::string label = std::string(service) + ":" + std::string(name);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    // The members libsecret itself gives a generic item, its schema's name among the attributes.
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", std::string(service).c_str());
    g_variant_builder_add(&attrs, "{ss}", "username", std::string(name).c_str());
    g_variant_builder_add(&attrs, "{ss}", "xdg:schema", kSchema.name);
    std::unique_ptr<GHashTable, VariantTableUnref> properties(g_hash_table_new_full(
        g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<gchar*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(), const_cast<gchar*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attrs)));
    auto answer = await([&](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
      secret_service_create_item_dbus_path(service_.get(), collection_.c_str(), properties.get(), value.get(),
                                           SECRET_ITEM_CREATE_REPLACE, c, done, slot);
    });
    if (!answer) return std::unexpected(answer.error());
    ErrorSlot error;
    gchar* item = secret_service_create_item_dbus_path_finish(service_.get(), answer->get(), error.out());
    const bool made = item != nullptr && !error.set();
    g_free(item);
    if (!made) return unavailable(said(error, "the item was not created"));
    return {};
  }

  std::expected<void, KeyringFailure> Delete(std::string_view service, std::string_view name) override {
    if (!busText(service) || !busText(name)) return std::unexpected(KeyringFailure::NotFound);
    if (auto ready = ensure(); !ready) return std::unexpected(ready.error());
    auto found = search(attributes(service, &name));
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(KeyringFailure::NotFound);
    return deleteEach(*found);
  }

  std::expected<void, KeyringFailure> DeleteAll(std::string_view service) override {
    if (service.empty() || !busText(service)) return std::unexpected(KeyringFailure::NotFound);
    if (auto ready = ensure(); !ready) return std::unexpected(ready.error());
    auto found = search(attributes(service, nullptr));
    if (!found) return std::unexpected(found.error());
    return deleteEach(*found);
  }

 private:
  enum class Woken { Answered, Cancelled, TimeUp };

  // Starts the time limit of one operation.
  void begin() { deadline_ = Clock::now() + kOperationLimit; }

  std::unexpected<KeyringFailure> unavailable(std::string why) {
    lastFailure_ = std::move(why);
    return std::unexpected(KeyringFailure::Unavailable);
  }

  Reach unreached(KeyringFailure f, std::string& detail) {
    detail = f == KeyringFailure::Cancelled ? "cancelled" : "the session bus did not answer in time";
    return f == KeyringFailure::Cancelled ? Reach::Cancelled : Reach::Unavailable;
  }

  // Opens the store on first use and starts the operation's time limit.
  std::expected<void, KeyringFailure> ensure() {
    if (!service_) {
      std::string detail;
      const Reach reach = open(detail);
      if (reach == Reach::Cancelled) return std::unexpected(KeyringFailure::Cancelled);
      if (reach != Reach::Ready) return unavailable(detail);
    }
    begin();
    return {};
  }

  Clock::time_point limit() const {
    return cancelledAt_ ? std::min(deadline_, *cancelledAt_ + kGrace) : deadline_;
  }

  // Runs the store's main context until the request answers or `until` passes; with `watch`, also
  // until the run's cancellation shows on its descriptor.
  Woken run(const Answer& answer, Clock::time_point until, bool watch) {
    std::vector<GPollFD> fds(8);
    while (answer.result == nullptr) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return Woken::TimeUp;
      gint priority = 0;
      g_main_context_prepare(loop_.get(), &priority);
      gint timeout = -1;
      gint n = 0;
      while ((n = g_main_context_query(loop_.get(), priority, &timeout, fds.data(),
                                       static_cast<gint>(fds.size()))) > static_cast<gint>(fds.size())) {
        fds.resize(static_cast<std::size_t>(n));
      }
      fds.resize(static_cast<std::size_t>(n));
      if (watch) fds.push_back(GPollFD{cancelFd_, G_IO_IN, 0});
      // Rounded up, so the wait never ends before the limit.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      gint wait = static_cast<gint>(std::min<decltype(ms)>(ms, G_MAXINT));
      if (timeout >= 0) wait = std::min(wait, timeout);
      g_poll(fds.data(), static_cast<guint>(fds.size()), wait);
      const bool cancelled = watch && fds.back().revents != 0;
      if (watch) fds.pop_back();
      g_main_context_check(loop_.get(), priority, fds.data(), n);
      g_main_context_dispatch(loop_.get());
      if (cancelled) return Woken::Cancelled;
    }
    return Woken::Answered;
  }

  // Sends one request (`start` passes the cancellable, callback and slot on to libsecret) and waits for
  // its answer within the operation's limit. Cancelled when the run was cancelled and the grace ran
  // out first, Unavailable when the limit did.
  std::expected<GPtr<GAsyncResult>, KeyringFailure> await(const Start& start) {
    if (cancelledAt_ && Clock::now() >= limit()) return std::unexpected(KeyringFailure::Cancelled);
    Running running(loop_.get());
    GPtr<GCancellable> cancellable(g_cancellable_new());
    auto* answer = new Answer;
    start(cancellable.get(), &answered, answer);
    for (;;) {
      const Woken woken = run(*answer, limit(), cancelFd_ >= 0 && !cancelledAt_);
      if (woken == Woken::Answered) break;
      if (woken == Woken::Cancelled) {
        cancelledAt_ = Clock::now();
        continue;
      }
      g_cancellable_cancel(cancellable.get());
      run(*answer, Clock::now() + kSettle, false);
      release(answer);
      if (!cancelledAt_) lastFailure_ = "the Secret Service did not answer in time";
      return std::unexpected(cancelledAt_ ? KeyringFailure::Cancelled : KeyringFailure::Unavailable);
    }
    GPtr<GAsyncResult> result(std::exchange(answer->result, nullptr));
    release(answer);
    return result;
  }

  // The paths of the default collection's items that carry the attributes, in one call; empty when none
  // do. An item of them that is locked makes the store unavailable: nothing here unlocks.
  std::expected<std::vector<std::string>, KeyringFailure> search(const Attributes& attrs) {
    auto answer = await([&](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
      secret_service_search_for_dbus_paths(service_.get(), &kSchema, attrs.get(), c, done, slot);
    });
    if (!answer) return std::unexpected(answer.error());
    ErrorSlot error;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const gboolean ok = secret_service_search_for_dbus_paths_finish(service_.get(), answer->get(), &unlocked,
                                                                    &locked, error.out());
    Paths open(unlocked, &g_strfreev);
    Paths closed(locked, &g_strfreev);
    if (!ok || error.set()) return unavailable(said(error, "the search failed"));
    const std::string prefix = collection_ + "/";
    const auto inCollection = [&prefix](const gchar* path) {
      return std::string_view(path).starts_with(prefix);
    };
    for (gchar** p = closed.get(); p != nullptr && *p != nullptr; ++p) {
      if (inCollection(*p)) return unavailable("the default collection is locked");
    }
    std::vector<std::string> paths;
    for (gchar** p = open.get(); p != nullptr && *p != nullptr; ++p) {
      if (inCollection(*p)) paths.emplace_back(*p);
    }
    return paths;
  }

  std::expected<void, KeyringFailure> deleteEach(const std::vector<std::string>& items) {
    for (const std::string& item : items) {
      auto answer = await([this, &item](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
        secret_service_delete_item_dbus_path(service_.get(), item.c_str(), c, done, slot);
      });
      if (!answer) return std::unexpected(answer.error());
      ErrorSlot error;
      if (!secret_service_delete_item_dbus_path_finish(service_.get(), answer->get(), error.out()) ||
          error.set()) {
        return unavailable(said(error, "the item was not deleted"));
      }
    }
    return {};
  }

  const int cancelFd_;
  // Declared before the objects made under it, so it outlives them.
  MainContext loop_;
  GPtr<SecretService> service_;
  std::string collection_;  // the default collection's object path
  Clock::time_point deadline_{};
  std::optional<Clock::time_point> cancelledAt_;  // when the run's cancellation was first seen
  std::string lastFailure_;
};

}  // namespace

}  // namespace kelto::platform

// The module's one entry point: a new store, owned by the caller (see keyring_module.h).
extern "C" kelto::platform::ModuleKeyring* kelto_new_keyring(int cancelFd) {
  return new (std::nothrow) kelto::platform::SecretKeyring(cancelFd);
}
