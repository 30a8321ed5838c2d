// The fixture of the sound-server tests: each test suite (so each test process under ctest)
// runs its own private server.
#pragma once

#include <gtest/gtest.h>

#include "linux/pulse_connection.h"
#include "pulse_test_support.h"

namespace orvix::pulsetest {

// A fixture whose suite shares one private server; PULSE_SERVER points at it so that the
// helper processes use it too.
class PulseServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = PrivateServer::start(serverError_);
    if (server_) ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    server_.reset();
    ::unsetenv("PULSE_SERVER");
  }
  void SetUp() override {
    ASSERT_TRUE(server_) << serverError_;
    connection_ = std::make_shared<linuxbackend::PulseConnection>(server_->address());
  }

  std::unique_ptr<FakeDevice> plug(const nlohmann::json& options) {
    std::string error;
    auto device = FakeDevice::make("plug", options, error);
    EXPECT_TRUE(device) << error;
    return device;
  }
  std::unique_ptr<FakeDevice> tone(const nlohmann::json& options) {
    std::string error;
    auto device = FakeDevice::make("tone", options, error);
    EXPECT_TRUE(device) << error;
    return device;
  }
  static bool pactl(const std::string& args) {
    return runCommand("pactl " + args + " >/dev/null 2>&1").has_value();
  }

  static inline std::unique_ptr<PrivateServer> server_;
  static inline std::string serverError_;
  std::shared_ptr<linuxbackend::PulseConnection> connection_;
};

}  // namespace orvix::pulsetest
