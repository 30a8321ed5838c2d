// The credential store's algorithms on the stand-in keychain: every status class of every step,
// the messages, and the interaction switch around each call.
#include "credential_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "sim/sim_keychain.h"

namespace orvix::credentials {
namespace {

using keychain::OSStatus;
using sim::SimKeychain;

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Loads a "keychain" section into the stand-in.
  void Given(const nlohmann::json& section) { ASSERT_TRUE(sim_->load(section, "").empty()); }

  static nlohmann::json TokenItem(const std::string& data, nlohmann::json status = nullptr) {
    nlohmann::json item{{"service", "com.orvix.desktop.auth"},
                        {"account", "current"},
                        {"data", data},
                        {"label", "old label"},
                        {"description", "old text"}};
    if (!status.is_null()) item["status"] = status;
    return item;
  }

  // The calls other than the interaction switch, as "name status".
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& call : sim_->calls())
      if (call.call != "setUserInteractionAllowed")
        out.push_back(call.call + " " + std::to_string(call.status));
    return out;
  }

  std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const StatusError& e) {
      return e.what();
    }
    return "(no error)";
  }

  // A fresh, empty keychain and a store over it.
  void Reset() {
    store_.reset();
    sim_ = std::make_unique<SimKeychain>();
    store_ = std::make_unique<CredentialStore>(*sim_);
  }
  void SetUp() override { Reset(); }

  std::unique_ptr<SimKeychain> sim_;
  std::unique_ptr<CredentialStore> store_;
};

TEST_F(CredentialStoreTest, SpecsNameTheItems) {
  EXPECT_EQ(TokenSpec().service, "com.orvix.desktop.auth");
  EXPECT_EQ(TokenSpec().account, "current");
  EXPECT_EQ(TokenSpec().label, "Orvix Auth Token");
  EXPECT_EQ(TokenSpec().description, "Orvix desktop bearer token");
  EXPECT_EQ(TokenSpec().noun, "token");
  EXPECT_EQ(DataKeySpec().service, "com.orvix.desktop.data-key");
  EXPECT_EQ(DataKeySpec().account, "device");
  EXPECT_EQ(DataKeySpec().label, "Orvix Data Key");
  EXPECT_EQ(DataKeySpec().description, "Orvix desktop local data encryption key");
  EXPECT_EQ(DataKeySpec().noun, "data key");
}

TEST_F(CredentialStoreTest, LoadAnswersTextOrNull) {
  struct Case {
    const char* name;
    nlohmann::json items;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no item", nlohmann::json::array(), std::nullopt},
      {"text", {TokenItem("tök€n ✓")}, "tök€n ✓"},
      {"embedded NUL kept", {TokenItem(std::string("a\0b", 3))}, std::string("a\0b", 3)},
      {"empty data", {TokenItem("")}, std::nullopt},
      {"not UTF-8", {TokenItem("\xff\xfe")}, std::nullopt},
      {"a surrogate in UTF-8", {TokenItem("\xed\xa0\x80")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Given({{"items", c.items}});
    EXPECT_EQ(store_->LoadItem(TokenSpec()), c.expected);
  }
}

TEST_F(CredentialStoreTest, LoadDeletesAStaleItemAndAnswersNull) {
  for (OSStatus stale : {-25308, -25293, -25244}) {
    SCOPED_TRACE(stale);
    // The delete's own failure is ignored.
    for (OSStatus deleteStatus : {0, -25244}) {
      Reset();
      nlohmann::json forced{{"copyMatching", stale}};
      if (deleteStatus) forced["delete"] = deleteStatus;
      Given({{"items", {TokenItem("old", forced)}}});
      EXPECT_EQ(store_->LoadItem(TokenSpec()), std::nullopt);
      EXPECT_EQ(Calls(), (std::vector<std::string>{"copyMatching " + std::to_string(stale),
                                                   "delete " + std::to_string(deleteStatus)}));
      EXPECT_EQ(sim_->items().size(), deleteStatus ? 1u : 0u);
    }
  }
}

TEST_F(CredentialStoreTest, OtherLoadFailuresThrowTheStatusError) {
  Given({{"items", {TokenItem("x")}}, {"status", {{"copyMatching", -25291}}}});
  EXPECT_EQ(ErrorOf([&] { store_->LoadItem(TokenSpec()); }),
            "mac-keychain: token load failed (OSStatus -25291): no keychain is available");
  // Without a text for the code the message ends at the parenthesis.
  Given({{"status", {{"copyMatching", -25291}}}, {"messages", {{"-25291", ""}}}});
  EXPECT_EQ(ErrorOf([&] { store_->LoadItem(DataKeySpec()); }),
            "mac-keychain: data key load failed (OSStatus -25291)");
  // The item is left alone.
  EXPECT_EQ(sim_->items().size(), 1u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"copyMatching -25291", "copyMatching -25291"}));
}

TEST_F(CredentialStoreTest, SaveAddsAFreshItem) {
  store_->SaveItem(DataKeySpec(), "k3y");
  ASSERT_EQ(sim_->items().size(), 1u);
  const auto item = sim_->items()[0];
  EXPECT_EQ(item.service, "com.orvix.desktop.data-key");
  EXPECT_EQ(item.account, "device");
  EXPECT_EQ(item.data, "k3y");
  EXPECT_EQ(item.label, "Orvix Data Key");
  EXPECT_EQ(item.description, "Orvix desktop local data encryption key");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"copyMatching -25300", "add 0"}));
}

TEST_F(CredentialStoreTest, SaveUpdatesAnExistingItem) {
  Given({{"items", {TokenItem("old")}}});
  store_->SaveItem(TokenSpec(), "abc");
  ASSERT_EQ(sim_->items().size(), 1u);
  const auto item = sim_->items()[0];
  EXPECT_EQ(item.service, "com.orvix.desktop.auth");
  EXPECT_EQ(item.account, "current");
  EXPECT_EQ(item.data, "abc");
  EXPECT_EQ(item.label, "Orvix Auth Token");
  EXPECT_EQ(item.description, "Orvix desktop bearer token");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"copyMatching 0", "update 0"}));
}

TEST_F(CredentialStoreTest, EmptyStringIsStoredAndLoadsAsNull) {
  store_->SaveItem(TokenSpec(), "");
  ASSERT_EQ(sim_->items().size(), 1u);
  EXPECT_EQ(sim_->items()[0].data, "");
  EXPECT_EQ(store_->LoadItem(TokenSpec()), std::nullopt);
}

TEST_F(CredentialStoreTest, SaveReplacesAStaleItem) {
  for (OSStatus stale : {-25308, -25293, -25244}) {
    SCOPED_TRACE(stale);
    Reset();
    Given({{"items", {TokenItem("old", {{"copyMatching", stale}})}}});
    store_->SaveItem(TokenSpec(), "new");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"copyMatching " + std::to_string(stale),
                                                 "delete 0", "add 0"}));
    ASSERT_EQ(sim_->items().size(), 1u);
    EXPECT_EQ(sim_->items()[0].data, "new");
    EXPECT_TRUE(sim_->items()[0].forced.empty());
  }
}

TEST_F(CredentialStoreTest, SaveFailuresThrowWithTheirStatus) {
  struct Case {
    const char* name;
    nlohmann::json section;
    std::string message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"stale item that cannot be deleted",
       {{"items", {TokenItem("old", {{"copyMatching", -25308}, {"delete", -25244}})}}},
       "mac-keychain: token save (stale keychain item is not displaceable) failed (OSStatus "
       "-25244): the item's owner cannot be changed",
       {"copyMatching -25308", "delete -25244"}},
      {"probe fails otherwise",
       {{"items", {TokenItem("old")}}, {"status", {{"copyMatching", -25315}}}},
       "mac-keychain: token save failed (OSStatus -25315): user interaction is required",
       {"copyMatching -25315"}},
      {"update fails",
       {{"items", {TokenItem("old")}}, {"status", {{"update", -36}}}},
       "mac-keychain: token save failed (OSStatus -36): an input or output error occurred",
       {"copyMatching 0", "update -36"}},
      {"add fails",
       {{"items", nlohmann::json::array()}, {"status", {{"add", -25307}}}},
       "mac-keychain: token save failed (OSStatus -25307): there is no default keychain",
       {"copyMatching -25300", "add -25307"}},
      {"code without a text",
       {{"items", nlohmann::json::array()}, {"status", {{"add", -1}}}},
       "mac-keychain: token save failed (OSStatus -1)",
       {"copyMatching -25300", "add -1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Given(c.section);
    EXPECT_EQ(ErrorOf([&] { store_->SaveItem(TokenSpec(), "new"); }), c.message);
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(CredentialStoreTest, DeleteCountsMissingAndStaleAsDone) {
  for (OSStatus status : {0, -25300, -25308, -25293, -25244}) {
    SCOPED_TRACE(status);
    Reset();
    Given({{"items", {TokenItem("x")}}, {"status", {{"delete", status}}}});
    EXPECT_NO_THROW(store_->DeleteItem(TokenSpec()));
  }
  Reset();
  Given({{"items", {TokenItem("x")}}});
  store_->DeleteItem(TokenSpec());
  EXPECT_TRUE(sim_->items().empty());
  EXPECT_NO_THROW(store_->DeleteItem(TokenSpec()));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"delete 0", "delete -25300"}));
}

TEST_F(CredentialStoreTest, OtherDeleteFailuresThrow) {
  Given({{"items", {TokenItem("x")}}, {"status", {{"delete", -25315}}}});
  EXPECT_EQ(ErrorOf([&] { store_->DeleteItem(DataKeySpec()); }),
            "mac-keychain: data key delete failed (OSStatus -25315): user interaction is required");
}

TEST_F(CredentialStoreTest, TokenAndDataKeyAreIndependent) {
  store_->SaveItem(TokenSpec(), "token");
  store_->SaveItem(DataKeySpec(), "key");
  EXPECT_EQ(store_->LoadItem(TokenSpec()), "token");
  EXPECT_EQ(store_->LoadItem(DataKeySpec()), "key");
  store_->DeleteItem(TokenSpec());
  EXPECT_EQ(store_->LoadItem(TokenSpec()), std::nullopt);
  EXPECT_EQ(store_->LoadItem(DataKeySpec()), "key");
  store_->SaveItem(DataKeySpec(), "key2");
  EXPECT_EQ(store_->LoadItem(TokenSpec()), std::nullopt);
}

// Every keychain call runs with interaction off; the switch is on again after each operation,
// including one that threw.
TEST_F(CredentialStoreTest, InteractionIsOffDuringEveryCallAndOnAfter) {
  Given({{"items", {TokenItem("old", {{"copyMatching", -25308}})}}});
  const std::vector<std::function<void()>> operations = {
      [&] { store_->LoadItem(TokenSpec()); },
      [&] { store_->SaveItem(TokenSpec(), "v"); },
      [&] { store_->DeleteItem(DataKeySpec()); },
  };
  for (const auto& operation : operations) {
    operation();
    EXPECT_TRUE(sim_->interactionAllowed());
  }
  Given({{"status", {{"copyMatching", -36}}}});
  EXPECT_THROW(store_->LoadItem(TokenSpec()), StatusError);
  EXPECT_TRUE(sim_->interactionAllowed());

  const auto calls = sim_->calls();
  bool off = false;
  int switches = 0;
  for (const auto& call : calls) {
    if (call.call == "setUserInteractionAllowed") {
      EXPECT_NE(*call.allowed, off ? false : true) << "switched twice the same way";
      off = !*call.allowed;
      ++switches;
    } else {
      EXPECT_TRUE(off) << call.call << " ran with interaction on";
      EXPECT_FALSE(call.interactionAllowed);
    }
  }
  EXPECT_EQ(switches, 8);
  EXPECT_FALSE(off);
}

}  // namespace
}  // namespace orvix::credentials
