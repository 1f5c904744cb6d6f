// The package download with the real HTTP client against a local HTTPS server.

#include "update/download.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "linux_support.hpp"

namespace zivuzi::update {
namespace {

using zivuzi::test::LocalServer;

// Downloads from an HTTPS server running inside the test and checks the body, the progress calls
// and the error texts that come out of download_package. SetUp gives the server one route for each
// way an answer can go: whole, redirected, chunked, broken off or 404. get() clears what the last
// download recorded, runs a new one and leaves the piece sizes, announced totals and finish count
// in the fixture for the test to compare. The request headers are noted by the server's handler,
// so that handler and the test share them under a mutex.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // The letters repeat every 26 bytes, and 1000 leaves 12 over, so of the 1000-byte pieces of
    // /chunked the first starts with 'a' and the second with 'm'. Swapped neighbours therefore
    // show when the bodies are compared.
    for (std::size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>('a' + i % 26);
    auto& routes = server_.routes();
    routes.Get("/package", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread while the test reads the same two strings, so both
        // sides take the lock.
        std::lock_guard lock(mutex_);
        accept_ = req.get_header_value("Accept");
        user_agent_ = req.get_header_value("User-Agent");
      }
      res.set_content(body_, "application/octet-stream");
    });
    routes.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      // The headers are recorded only at /package, so after this redirect they are those of the
      // client's second request.
      res.set_redirect("/package");
    });
    routes.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset < body_.size()) {
                                           // A fixed 1000 bytes stays inside the body only because
                                           // 100000 is a multiple of 1000: the last write starts
                                           // at offset 99000 and ends exactly at the end. Change
                                           // the body's length and this must change too.
                                           sink.write(body_.data() + offset, 1000);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    routes.Get("/breaks-off", [this](const httplib::Request&, httplib::Response& res) {
      // Announces the whole body, sends a tenth of it and drops the connection.
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call, at offset 0, sends 10000 of the 100000
                                 // announced bytes; the next comes with offset 10000, and
                                 // returning false ends the connection there.
                                 if (offset > 0) return false;
                                 sink.write(body_.data(), body_.size() / 10);
                                 return true;
                               });
    });
    routes.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such package", "text/plain");
    });
    server_.start();
    options_.user_agent = "zivuzi-test/1";
    // The client refuses the server's certificate unless it is given this root.
    options_.extra_ca_file = server_.ca_file();
  }

  Result<std::vector<std::uint8_t>> get(const std::string& path,
                                        std::size_t limit = kMaxPackageBytes) {
    // Resetting here lets one test call get() several times and read only the latest download.
    pieces_.clear();
    done_ = 0;
    return download_package(
        shell::make_http_client, options_, server_.url(path),
        [this](std::size_t size, std::optional<std::uint64_t> total) {
          pieces_.emplace_back(size, total);
        },
        [this] { ++done_; }, limit);
  }

  std::size_t piece_total() const {
    std::size_t sum = 0;
    // The callback reports the size of each piece, not a running sum, so the pieces have to be
    // added up.
    for (const auto& p : pieces_) sum += p.first;
    return sum;
  }

  // Only the length matters here; SetUp overwrites the letters.
  std::string body_ = std::string(100000, 'x');
  LocalServer server_;
  shell::HttpClientOptions options_;
  std::mutex mutex_;
  std::string accept_;
  std::string user_agent_;
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> pieces_;
  int done_ = 0;
};

TEST_F(Download, BodyArrivesWholeWithTheAnnouncedTotal) {
  for (const char* path : {"/package", "/moved"}) {
    const auto result = get(path);
    ASSERT_TRUE(result.has_value()) << path << ": " << result.error().message;
    EXPECT_EQ(std::string(result->begin(), result->end()), body_) << path;
    EXPECT_EQ(piece_total(), body_.size()) << path;
    // An empty optional never equals a number, so this also fails if a piece comes without a
    // total.
    for (const auto& piece : pieces_) EXPECT_EQ(piece.second, body_.size()) << path;
    EXPECT_EQ(done_, 1) << path;
    std::lock_guard lock(mutex_);
    EXPECT_EQ(accept_, "application/octet-stream");
    EXPECT_EQ(user_agent_, "zivuzi-test/1");
  }
}

TEST_F(Download, ChunkedBodyHasNoTotal) {
  const auto result = get("/chunked");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(std::string(result->begin(), result->end()), body_);
  // Without this the loop below would pass with no pieces at all.
  ASSERT_FALSE(pieces_.empty());
  for (const auto& piece : pieces_) EXPECT_EQ(piece.second, std::nullopt);
  EXPECT_EQ(done_, 1);
}

TEST_F(Download, StatusOutsideSuccessGivesTheStatusText) {
  const auto result = get("/missing");
  ASSERT_FALSE(result.has_value());
  // The update cycle puts its prefix before the error as it is.
  EXPECT_EQ("Failed to install update: " + result.error().message,
            "Failed to install update: `Download request failed with status: 404 Not Found`");
  // The 404 has a body of its own, which must not be reported as package data.
  EXPECT_TRUE(pieces_.empty());
  EXPECT_EQ(done_, 0);
}

TEST_F(Download, BodyThatBreaksOffFailsWithTheClientsMessage) {
  const auto result = get("/breaks-off");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
  // The status was a success, so the status text would be the wrong explanation here.
  EXPECT_EQ(result.error().message.find("Download request failed"), std::string::npos);
  EXPECT_LT(piece_total(), body_.size());
  EXPECT_EQ(done_, 0);
}

TEST_F(Download, PackagePastTheLimitIsRefusedByLengthOrAsItArrives) {
  // One byte less than the body, 99999, so the package is too large by the smallest possible
  // amount.
  const std::string limit = std::to_string(body_.size() - 1);
  // By the announced length, before any of the body.
  const auto result = get("/package", body_.size() - 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "The update package is 100000 bytes, larger than the " + limit +
                                        " bytes this program accepts");
  EXPECT_TRUE(pieces_.empty());

  // Without a length, by the bytes received: here the last piece passes the limit.
  const auto chunked = get("/chunked", body_.size() - 1);
  ASSERT_FALSE(chunked.has_value());
  EXPECT_EQ(chunked.error().message,
            "The update package is at least 100000 bytes, larger than "
            "the " +
                limit + " bytes this program accepts");
  // The piece that would take the sum past the limit is not reported, so progress stays at 99999
  // or less.
  EXPECT_LE(piece_total(), body_.size() - 1);
}

TEST_F(Download, UnreachableServerGivesTheClientsMessage) {
  zivuzi::test::ClosedPort closed;
  const auto result =
      download_package(shell::make_http_client, options_, closed.url("https") + "/package", {}, {});
  // Only the presence of a message is checked, since its wording is the client's.
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
}

}  // namespace
}  // namespace zivuzi::update
