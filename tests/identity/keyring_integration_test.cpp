#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "identity/manager.hpp"
#include "platform/secret_service_store.hpp"
#include "support/fake_shell.hpp"
#include "support/keyring_session.hpp"

namespace quillbay::testing {
namespace {

// The folders of a fake shell with the real Secret Service store.
class KeyringShell : public testing::FakeShellHandle {
 public:
  CredentialStore& credential_store() override { return store; }
  SecretServiceCredentialStore store;
};

class RealKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = new testing::PrivateKeyringSession(); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override { ASSERT_EQ(session->error(), ""); }

  static testing::PrivateKeyringSession* session;
  KeyringShell shell;
};
testing::PrivateKeyringSession* RealKeyring::session = nullptr;

const DeviceIdentity identity{"device-9", "key-9", "Keyring box", Platform::linux};

void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  gint count = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr);
  ASSERT_EQ(count, 1);
}

TEST_F(RealKeyring, IdentityLifecycle) {
  auto missing = shell.store.get_secret("Quillbay", "device-private-key");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing) << missing.error().message;

  std::string first = Ed25519PrivateKey::generate()->to_pkcs8_pem();
  ASSERT_TRUE(store_device_identity(shell, identity, first));
  std::string second = Ed25519PrivateKey::generate()->to_pkcs8_pem();
  ASSERT_TRUE(store_device_identity(shell, identity, second));  // replaces, no second entry
  EXPECT_EQ(*shell.store.get_secret("Quillbay", "device-private-key"), second);

  auto loaded = load_device_identity(shell);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->identity, identity);
  EXPECT_EQ((*loaded)->signing_key.to_pkcs8_pem(), second);

  ASSERT_TRUE(remove_device_identity(shell));
  EXPECT_TRUE(shell.store.get_secret("Quillbay", "device-private-key").error().missing);
  EXPECT_TRUE(remove_device_identity(shell));  // again: nothing left, still success
}

TEST_F(RealKeyring, LockedCollectionIsAFailureNotAMissingEntry) {
  ASSERT_TRUE(store_device_identity(shell, identity, Ed25519PrivateKey::generate()->to_pkcs8_pem()));
  lock_default_collection();

  auto raw = shell.store.delete_secret("Quillbay", "device-private-key");
  ASSERT_FALSE(raw);
  EXPECT_FALSE(raw.error().missing) << raw.error().message;

  auto load = load_device_identity(shell);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(),
            "Could not retrieve the device private key from secure storage: "
            "the keyring collection that holds the entry is locked");
  auto deleted = delete_device_private_key(shell);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(),
            "Could not remove the device private key from secure storage: "
            "the keyring collection that holds the entry is locked");
  // Storing into the locked collection fails at once instead of waiting for a prompt.
  auto set = shell.store.set_secret("Quillbay", "other", "secret");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "the default keyring collection is locked");
  auto store = store_device_identity(shell, identity, Ed25519PrivateKey::generate()->to_pkcs8_pem());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(),
            "Could not retrieve the device private key from secure storage: "
            "the keyring collection that holds the entry is locked");
}

}  // namespace
}  // namespace quillbay::testing
