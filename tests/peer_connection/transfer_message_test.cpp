#include "peer_connection/transfer_message.hpp"

#include <gtest/gtest.h>

namespace quillbay::testing {
namespace {

TEST(TransferMessageWriting, IsCompactWithTypeFirstAndFieldsInOrder) {
  struct Case {
    TransferMessage message;
    std::string text;
  };
  const Case cases[] = {
      {TransferStart{"transfer-1", "photo \xC3\xA9t\xC3\xA9.jpg", 0, 16384},
       R"({"type":"start","transferId":"transfer-1","fileName":"photo été.jpg","fileSize":0,"chunkSize":16384})"},
      {TransferStart{"t", "a\"b\\c", 18446744073709551615ULL, 1},
       R"({"type":"start","transferId":"t","fileName":"a\"b\\c","fileSize":18446744073709551615,"chunkSize":1})"},
      {TransferComplete{"t", "ab12"}, R"({"type":"complete","transferId":"t","sha256":"ab12"})"},
      {TransferAcknowledged{"t"}, R"({"type":"acknowledged","transferId":"t"})"},
      {TransferError{"t", "line\nbreak"}, R"({"type":"error","transferId":"t","message":"line\nbreak"})"},
  };
  for (const auto& c : cases) {
    auto text = serialize_transfer_message(c.message);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
    auto back = deserialize_transfer_message(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(TransferMessageReading, AcceptsBothFormsAndSkipsUnknownMembers) {
  struct Case {
    std::string text;
    TransferMessage expected;
  };
  const Case cases[] = {
      // "type" after the fields, extra members of any kind, white space around.
      {" \t\r\n{\"fileName\":\"a\",\"chunkSize\":0,\"extra\":{\"x\":[1,null]},\"transferId\":\"t\","
       "\"fileSize\":18446744073709551615,\"type\":\"start\"}\n ",
       TransferStart{"t", "a", 18446744073709551615ULL, 0}},
      {R"({"type":"start","transferId":"t","fileName":"","fileSize":0,"chunkSize":1048576,"TransferId":5})",
       TransferStart{"t", "", 0, 1048576}},
      {R"({"type":"complete","transferId":"t","sha256":""})", TransferComplete{"t", ""}},
      {R"({"type":"complete","transferId":"t","sha256":"not hex"})", TransferComplete{"t", "not hex"}},
      {R"({"transferId":"t","type":"acknowledged"})", TransferAcknowledged{"t"}},
      {R"({"type":"error","transferId":"t","message":"stopped"})", TransferError{"t", "stopped"}},
      // Array form: the tag, then the fields in declaration order.
      {R"(["start","t","a.txt",5,16384])", TransferStart{"t", "a.txt", 5, 16384}},
      {R"(["complete","t","ab"])", TransferComplete{"t", "ab"}},
      {R"(["acknowledged","t"])", TransferAcknowledged{"t"}},
      {R"(["error","t","m"])", TransferError{"t", "m"}},
  };
  for (const auto& c : cases) {
    auto message = deserialize_transfer_message(c.text);
    ASSERT_TRUE(message) << c.text << ": " << message.error();
    EXPECT_EQ(*message, c.expected) << c.text;
  }
}

TEST(TransferMessageReading, RefusesWithTheReadersText) {
  struct Case {
    std::string text;
    std::string error;  // the whole text, or a prefix ending in "*"
  };
  const Case cases[] = {
      {R"({"type":"start","transferId":"t","fileName":"a","fileSize":1})", "missing field `chunkSize`"},
      {R"({"type":"start","transferId":"t","fileSize":1})", "missing field `fileName`"},
      {R"({"type":"start","TransferId":"t","fileName":"a","fileSize":1,"chunkSize":1})", "missing field `transferId`"},
      {R"({"type":"start","transferId":"t","transferId":"t","fileName":"a","fileSize":1,"chunkSize":1})",
       "duplicate field `transferId`"},
      {R"({"type":"start","transferId":"t","transferId":"t","fileSize":-1})", "duplicate field `transferId`"},
      {R"({"type":"start","fileSize":-1,"transferId":"t","transferId":"t"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"start","transferId":"t","fileName":"a","fileSize":1.5,"chunkSize":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"start","transferId":"t","fileName":"a","fileSize":1.0,"chunkSize":1})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"start","transferId":"t","fileName":"a","fileSize":1e3,"chunkSize":1})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"start","transferId":"t","fileName":"a","fileSize":18446744073709551616,"chunkSize":1})",
       "invalid type: floating point*"},
      {R"({"type":"start","transferId":"t","fileName":"a","fileSize":"5","chunkSize":1})",
       "invalid type: string \"5\", expected u64"},
      {R"({"type":"start","transferId":"t","fileName":null,"fileSize":5,"chunkSize":1})",
       "invalid type: null, expected a string"},
      {R"({"type":"complete","transferId":7,"sha256":"x"})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"Start","transferId":"t"})",
       "unknown variant `Start`, expected one of `start`, `complete`, `acknowledged`, `error`"},
      {R"({"transferId":"t"})", "missing field `type`"},
      {R"({"type":"error","type":"error","transferId":"t","message":"m"})", "duplicate field `type`"},
      {R"({"type":1,"transferId":"t"})", "invalid type: integer `1`, expected variant identifier"},
      {R"("start")", "invalid type: string \"start\", expected internally tagged enum TransferMessage"},
      {R"([])", "*"},
      {R"(["acknowledged"])", "invalid length 0, expected struct variant TransferMessage::Acknowledged with 1 element"},
      {R"(["complete","t","d","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["start","t","a","big",1,2,3])", "invalid type: string \"big\", expected u64"},
      {R"({"type":"acknowledged","transferId":"t"} {})", "*"},
      {R"({"type":"acknowledged","transferId":"t")", "*"},
      {"not json", "*"},
      {"", "*"},
  };
  for (const auto& c : cases) {
    auto message = deserialize_transfer_message(c.text);
    ASSERT_FALSE(message) << c.text;
    if (c.error.ends_with('*')) {
      const std::string prefix = c.error.substr(0, c.error.size() - 1);
      EXPECT_TRUE(message.error().starts_with(prefix)) << c.text << ": " << message.error();
      EXPECT_FALSE(message.error().empty());
    } else {
      EXPECT_EQ(message.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quillbay::testing
