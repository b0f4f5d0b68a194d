#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

namespace quillbay {

namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {"com.quillbay.Credential",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

const char* const locked_text = "the keyring collection that holds the entry is locked";

CredentialError error_from(GError* error, const char* fallback) {
  CredentialError e{false, error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return e;
}

CredentialResult<SecretService*> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return std::unexpected(error_from(error, "could not connect to the Secret Service"));
  if (error) g_error_free(error);
  return service;
}

// The proxies' cached Locked properties can be stale, so lock state is asked
// of the service itself.
CredentialResult<GVariant*> call(SecretService* service, const char* path, const char* interface, const char* method,
                                 GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), "org.freedesktop.secrets", path, interface, method,
      parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return std::unexpected(error_from(error, "the Secret Service did not answer"));
  return reply;
}

struct Matches {
  std::size_t unlocked = 0;
  std::size_t locked = 0;
};

CredentialResult<Matches> search(SecretService* service, const std::string& name, const std::string& user) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", name.c_str());
  g_variant_builder_add(&attributes, "{ss}", "user", user.c_str());
  auto reply = call(service, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                    g_variant_new("(a{ss})", &attributes), "(aoao)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(*reply, "(@ao@ao)", &unlocked, &locked);
  Matches m{g_variant_n_children(unlocked), g_variant_n_children(locked)};
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(*reply);
  return m;
}

CredentialResult<bool> default_collection_locked(SecretService* service) {
  auto alias = call(service, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                    g_variant_new("(s)", "default"), "(o)");
  if (!alias) return std::unexpected(alias.error());
  const gchar* path = nullptr;
  g_variant_get(*alias, "(&o)", &path);
  std::string collection = path;
  g_variant_unref(*alias);
  if (collection == "/") {
    return std::unexpected(CredentialError{false, "the Secret Service has no default keyring collection"});
  }
  auto locked = call(service, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
  if (!locked) return std::unexpected(locked.error());
  GVariant* value = nullptr;
  g_variant_get(*locked, "(v)", &value);
  bool result = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(*locked);
  return result;
}

const CredentialError missing_entry{true, "no matching entry found in the Secret Service"};

}  // namespace

CredentialResult<void> SecretServiceCredentialStore::open(const std::string&, const std::string&) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  g_object_unref(*service);
  return {};
}

CredentialResult<std::string> SecretServiceCredentialStore::get_secret(const std::string& name,
                                                                       const std::string& user) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto matches = search(*service, name, user);
  g_object_unref(*service);
  if (!matches) return std::unexpected(matches.error());
  if (matches->unlocked == 0) {
    if (matches->locked > 0) return std::unexpected(CredentialError{false, locked_text});
    return std::unexpected(missing_entry);
  }
  // An unlocked match exists, so the lookup needs no unlock prompt.
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(schema(), nullptr, &error, "service", name.c_str(), "user", user.c_str(), nullptr);
  if (error) return std::unexpected(error_from(error, "could not read the secret"));
  if (!secret) return std::unexpected(missing_entry);
  std::string text = secret;
  secret_password_free(secret);
  return text;
}

CredentialResult<void> SecretServiceCredentialStore::set_secret(const std::string& name, const std::string& user,
                                                                const std::string& secret) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto locked = default_collection_locked(*service);
  g_object_unref(*service);
  if (!locked) return std::unexpected(locked.error());
  // Storing into a locked collection would wait for an unlock prompt.
  if (*locked) return std::unexpected(CredentialError{false, "the default keyring collection is locked"});

  GError* error = nullptr;
  std::string label = name + " (" + user + ")";
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                               nullptr, &error, "service", name.c_str(), "user", user.c_str(), nullptr);
  if (!stored || error) return std::unexpected(error_from(error, "could not store the secret"));
  return {};
}

CredentialResult<void> SecretServiceCredentialStore::delete_secret(const std::string& name, const std::string& user) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto matches = search(*service, name, user);
  g_object_unref(*service);
  if (!matches) return std::unexpected(matches.error());
  // A locked copy would survive the deletion.
  if (matches->locked > 0) return std::unexpected(CredentialError{false, locked_text});
  if (matches->unlocked == 0) return std::unexpected(missing_entry);
  GError* error = nullptr;
  gboolean cleared =
      secret_password_clear_sync(schema(), nullptr, &error, "service", name.c_str(), "user", user.c_str(), nullptr);
  if (error) return std::unexpected(error_from(error, "could not delete the secret"));
  if (!cleared) return std::unexpected(missing_entry);
  return {};
}

}  // namespace quillbay
