#include <gtest/gtest.h>

#include "identity/manager.hpp"
#include "support/fake_shell.hpp"
#include "support/file_size_limit.hpp"

namespace quillbay::testing {
namespace {

const DeviceIdentity identity{"device-1", "key-1", "Desk", Platform::linux};
const char* identity_text =
    "{\n  \"deviceId\": \"device-1\",\n  \"deviceKeyId\": \"key-1\",\n  \"deviceName\": \"Desk\",\n  \"platform\": "
    "\"linux\"\n}";

class IdentityStore : public ::testing::Test {
 protected:
  std::filesystem::path folder() { return *shell.app_data_dir(); }
  std::filesystem::path file() { return folder() / "device-identity.json"; }
  std::optional<std::string> stored_key() { return shell.store().peek("Quillbay", "device-private-key"); }
  void put_key(const std::string& pem) { shell.store().put("Quillbay", "device-private-key", pem); }
  std::string new_pem() { return Ed25519PrivateKey::generate()->to_pkcs8_pem(); }
  std::string load_error() {
    auto r = load_device_identity(shell);
    return r ? "loaded" : r.error();
  }

  FakeShellHandle shell;
};

TEST_F(IdentityStore, NoFileMeansNoIdentityAndTheStoreIsNotTouched) {
  auto r = load_device_identity(shell);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(shell.store().calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(IdentityStore, StoreThenLoad) {
  std::string pem = new_pem();
  ASSERT_TRUE(store_device_identity(shell, identity, pem));
  EXPECT_EQ(read_text_file(file()), identity_text);
  EXPECT_EQ(stored_key(), pem);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);

  auto loaded = load_device_identity(shell);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->identity, identity);
  EXPECT_EQ((*loaded)->signing_key.public_key(), Ed25519PrivateKey::from_pkcs8_pem(pem)->public_key());
}

TEST_F(IdentityStore, LoadFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"no entry", [&] { write_text_file(file(), identity_text); },
       "The stored device identity is incomplete: the private key is missing from secure storage."},
      {"locked entry",
       [&] {
         write_text_file(file(), identity_text);
         put_key(new_pem());
         shell.store().locked = true;
       },
       "Could not retrieve the device private key from secure storage: "
       "the keyring collection that holds the entry is locked"},
      {"bad PEM",
       [&] {
         write_text_file(file(), identity_text);
         put_key("garbage");
       },
       "The stored device private key is invalid: the text is not PEM-encoded"},
      {"zero-byte file", [&] { write_text_file(file(), ""); },
       "The stored device identity is invalid: EOF while parsing a value at line 1 column 0"},
      {"not JSON", [&] { write_text_file(file(), "{\n  deviceId"); },
       "The stored device identity is invalid: key must be a string at line 2 column 3"},
      {"folder in place of the file", [&] { std::filesystem::create_directories(file()); },
       "Could not read the stored device identity: Is a directory"},
      {"store unreachable",
       [&] {
         write_text_file(file(), identity_text);
         shell.store().fail_open = "no session bus";
       },
       "Could not access secure private-key storage: no session bus"},
      {"store read fails",
       [&] {
         write_text_file(file(), identity_text);
         shell.store().fail_get = "timed out";
       },
       "Could not retrieve the device private key from secure storage: timed out"},
      {"folder unknown", [&] { shell.app_data_error = "no data folder"; },
       "Could not determine the Quillbay application data directory: no data folder"},
  };
  for (const auto& c : cases) {
    shell.store().reset();
    shell.app_data_error.reset();
    std::filesystem::remove_all(folder());
    c.arrange();
    EXPECT_EQ(load_error(), c.expected) << c.name;
  }
}

TEST_F(IdentityStore, BrokenFileNeverReachesTheStore) {
  write_text_file(file(), "{}");
  put_key(new_pem());
  EXPECT_EQ(load_error(), "The stored device identity is invalid: missing field `deviceId` at line 1 column 2");
  EXPECT_EQ(shell.store().calls(), 0);
}

TEST_F(IdentityStore, StoreFailuresBeforeTheFileLeaveBothAsTheyWere) {
  const std::string old_pem = new_pem();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"unreachable", [&] { shell.store().fail_open = "no bus"; },
       "Could not access secure private-key storage: no bus"},
      {"earlier key unreadable", [&] { shell.store().fail_get = "denied"; },
       "Could not retrieve the device private key from secure storage: denied"},
      {"locked", [&] { shell.store().locked = true; },
       "Could not retrieve the device private key from secure storage: "
       "the keyring collection that holds the entry is locked"},
      {"set fails", [&] { shell.store().fail_set = "full"; }, "Could not securely store the device private key: full"},
  };
  for (const auto& c : cases) {
    shell.store().reset();
    write_text_file(file(), "old file");
    put_key(old_pem);
    c.arrange();
    auto r = store_device_identity(shell, identity, new_pem());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    EXPECT_EQ(read_text_file(file()), "old file") << c.name;
    EXPECT_EQ(stored_key(), old_pem) << c.name;
  }
  shell.store().reset();
  std::filesystem::remove_all(shell.root() / "data");
  write_text_file(shell.root() / "data", "a file where the folder should be");
  auto r = store_device_identity(shell, identity, new_pem());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not create the Quillbay application data directory: ")) << r.error();
  EXPECT_EQ(stored_key(), std::nullopt);
}

TEST_F(IdentityStore, FailedFileWriteRollsTheKeyBack) {
  // A folder in place of the file makes the write fail.
  std::filesystem::create_directories(file() / "inner");

  auto fresh = store_device_identity(shell, identity, new_pem());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "Could not store the device identity: Is a directory");
  EXPECT_EQ(stored_key(), std::nullopt);

  const std::string old_pem = new_pem();
  put_key(old_pem);
  auto replaced = store_device_identity(shell, identity, new_pem());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "Could not store the device identity: Is a directory");
  EXPECT_EQ(stored_key(), old_pem);

  shell.store().reset();
  shell.store().fail_delete = "busy";
  auto both = store_device_identity(shell, identity, new_pem());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            "Could not store the device identity: Is a directory. The private-key rollback also failed: "
            "Could not remove the device private key from secure storage: busy");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
}

TEST_F(IdentityStore, WriteFailingPartWayKeepsTheEarlierIdentity) {
  const std::string old_pem = new_pem();
  ASSERT_TRUE(store_device_identity(shell, identity, old_pem));
  const DeviceIdentity renamed{"device-1", "key-2", "A much longer name for the same desk", Platform::linux};
  VoidResult r;
  {
    testing::FileSizeLimit limit(16);  // the new text is longer
    r = store_device_identity(shell, renamed, new_pem());
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not store the device identity: File too large");
  EXPECT_EQ(read_text_file(file()), identity_text);
  EXPECT_EQ(stored_key(), old_pem);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
  auto loaded = load_device_identity(shell);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)->identity, identity);
}

TEST_F(IdentityStore, Removal) {
  EXPECT_TRUE(remove_device_identity(shell));  // neither file nor entry

  ASSERT_TRUE(store_device_identity(shell, identity, new_pem()));
  ASSERT_TRUE(remove_device_identity(shell));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(stored_key(), std::nullopt);
  auto after = load_device_identity(shell);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, nullptr);

  std::filesystem::create_directories(file() / "inner");
  put_key(new_pem());
  auto folder_in_place = remove_device_identity(shell);
  ASSERT_FALSE(folder_in_place);
  EXPECT_EQ(folder_in_place.error(), "Could not remove " + file().string() + ": Is a directory");
  EXPECT_EQ(stored_key(), std::nullopt);  // the entry went all the same

  put_key(new_pem());
  shell.store().locked = true;
  auto both = remove_device_identity(shell);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            "Could not remove the device private key from secure storage: the keyring collection that holds the "
            "entry is locked Also, Could not remove " +
                file().string() + ": Is a directory");

  shell.app_data_error = "gone";
  EXPECT_EQ(remove_device_identity(shell).error(), "Could not determine the Quillbay application data directory: gone");
  EXPECT_TRUE(stored_key().has_value());
}

TEST_F(IdentityStore, DeletingTheKey) {
  EXPECT_TRUE(delete_device_private_key(shell));
  put_key("k");
  shell.store().locked = true;
  EXPECT_EQ(delete_device_private_key(shell).error(),
            "Could not remove the device private key from secure storage: the keyring collection that holds the entry "
            "is locked");
  shell.store().fail_open = "no bus";
  EXPECT_EQ(delete_device_private_key(shell).error(), "Could not access secure private-key storage: no bus");
}

}  // namespace
}  // namespace quillbay::testing
