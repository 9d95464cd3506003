// The credential store on Linux: items of the Secret Service's default collection, reached over the
// session bus through libsecret. Built as a module of its own (kelto-keyring-secret.so) that the
// program loads on first use, so commands that never touch the store do not load GLib. Nothing here ever
// unlocks a collection or shows a prompt: a store that would need the user's interaction is reported as
// unavailable, and there is no fallback to files.
#include <libsecret/secret.h>

#include <memory>
#include <new>
#include <utility>

#include "platform/keyring.h"
#include "platform/keyring_module.h"

namespace kelto::platform {

namespace {

// Entry limits shared with the other platforms' stores.
constexpr std::size_t kMaxText = 2560;
constexpr std::size_t kMaxService = 511;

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

struct ItemsFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsFree>;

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

class SecretKeyring final : public Keyring {
 public:
  std::expected<std::string, KeyringFailure> Get(std::string_view service, std::string_view name) override {
    if (!busText(service) || !busText(name)) return std::unexpected(KeyringFailure::NotFound);
    auto found = search(attributes(service, &name), true);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(KeyringFailure::NotFound);
    auto* item = static_cast<SecretItem*>(found->get()->data);
    if (secret_item_get_locked(item)) return std::unexpected(KeyringFailure::Unavailable);
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) return std::unexpected(KeyringFailure::Unavailable);
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    return std::string(data, size);
  }

  std::expected<void, KeyringFailure> Set(std::string_view service, std::string_view name,
                                          std::string_view text) override {
    if (text.size() > kMaxText || service.size() > kMaxService || !busText(service) || !busText(name)) {
      return std::unexpected(KeyringFailure::Unavailable);
    }
    auto collection = defaultCollection();
    if (!collection) return std::unexpected(collection.error());
    const std::string label = std::string(service) + ":" + std::string(name);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    ErrorSlot error;
    GPtr<SecretItem> item(
        secret_item_create_sync(collection->get(), &kSchema, attributes(service, &name).get(), label.c_str(),
                                value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (!item || error.set()) return std::unexpected(KeyringFailure::Unavailable);
    return {};
  }

  std::expected<void, KeyringFailure> Delete(std::string_view service, std::string_view name) override {
    if (!busText(service) || !busText(name)) return std::unexpected(KeyringFailure::NotFound);
    auto found = search(attributes(service, &name), false);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(KeyringFailure::NotFound);
    return deleteEach(found->get());
  }

  std::expected<void, KeyringFailure> DeleteAll(std::string_view service) override {
    if (service.empty() || !busText(service)) return std::unexpected(KeyringFailure::NotFound);
    auto found = search(attributes(service, nullptr), false);
    if (!found) return std::unexpected(found.error());
    return deleteEach(found->get());
  }

 private:
  // The default collection, unlocked. The connection is made on first use and kept.
  std::expected<GPtr<SecretCollection>, KeyringFailure> defaultCollection() {
    if (!service_) {
      ErrorSlot error;
      GPtr<SecretService> opened(secret_service_open_sync(noPromptServiceType(), nullptr,
                                                          SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
      if (!opened || error.set()) return std::unexpected(KeyringFailure::Unavailable);
      // The bus going away must fail the store's calls, not end the process.
      g_dbus_connection_set_exit_on_close(
          g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(opened.get())), FALSE);
      service_ = std::move(opened);
    }
    ErrorSlot error;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (!collection || error.set() || secret_collection_get_locked(collection.get())) {
      return std::unexpected(KeyringFailure::Unavailable);
    }
    return collection;
  }

  // The items of the default collection that carry the attributes; an empty list when none do.
  std::expected<Items, KeyringFailure> search(const Attributes& attrs, bool loadSecrets) {
    auto collection = defaultCollection();
    if (!collection) return std::unexpected(collection.error());
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    ErrorSlot error;
    Items items(
        secret_collection_search_sync(collection->get(), &kSchema, attrs.get(), flags, nullptr, error.out()));
    if (error.set()) return std::unexpected(KeyringFailure::Unavailable);
    return items;
  }

  static std::expected<void, KeyringFailure> deleteEach(GList* items) {
    for (GList* l = items; l != nullptr; l = l->next) {
      ErrorSlot error;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, error.out()) || error.set()) {
        return std::unexpected(KeyringFailure::Unavailable);
      }
    }
    return {};
  }

  GPtr<SecretService> service_;
};

}  // namespace

}  // namespace kelto::platform

// The module's one entry point: a new store, owned by the caller (see keyring_module.h).
extern "C" kelto::platform::Keyring* kelto_new_secret_keyring() {
  return new (std::nothrow) kelto::platform::SecretKeyring();
}
