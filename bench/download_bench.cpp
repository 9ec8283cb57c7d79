// The download engine's throughput and memory on a large file over loopback. Two roles, run as
// separate processes by bench/download.sh so that each one's peak memory is its own:
//
//   trovane-bench-download serve SIZE_MB   prints "URL SHA256 SIZE", serves until stdin closes
//   trovane-bench-download fetch URL SHA256 SIZE DEST
//                                          downloads with the engine, prints "SECONDS PEAK_KIB"
#include <sys/resource.h>

#include <fmt/format.h>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "http_server.h"
#include "net/http.h"
#include "setup/download.h"

using namespace trovane;

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kDistinct = 16;

// Sixteen different megabytes, sent in turn: cheap for the server, not one repeated pattern.
std::vector<std::string> makeBlocks() {
  std::vector<std::string> blocks;
  for (size_t i = 0; i < kDistinct; ++i) {
    std::string b(kBlock, '\0');
    for (size_t j = 0; j < kBlock; ++j)
      b[j] = static_cast<char>((j * 31 + i * 7 + j / 4093) & 0xFF);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

int serve(size_t megabytes) {
  const std::vector<std::string> blocks = makeBlocks();
  auto hash = SHA256::create().value();
  for (size_t i = 0; i < megabytes; ++i) hash.update(blocks[i % kDistinct]);
  testing::HttpServer server;
  server.on("GET", "/file", [&](const auto&, testing::HttpServer::Exchange& ex) {
    ex.writeHead(200, {{"Content-Length", std::to_string(megabytes * kBlock)}});
    for (size_t i = 0; i < megabytes; ++i)
      if (!ex.write(blocks[i % kDistinct])) return;
  });
  std::cout << server.url("/file") << " " << hash.hexDigest() << " " << megabytes * kBlock
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int fetch(const std::string& url, const std::string& sha, int64_t size, const std::string& dest) {
  auto client = http::NewClient(http::DownloadClientOptions());
  releaseAsset asset{.Tag = "bench", .URL = url, .SHA256 = sha, .Size = size};
  auto started = std::chrono::steady_clock::now();
  auto st = Download(Context(), *client, dest, nullptr, asset);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << fmt::format("{:.3f} {}", took.count(), usage.ru_maxrss) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "serve" && argc == 3) return serve(std::stoul(argv[2]));
  if (role == "fetch" && argc == 6) return fetch(argv[2], argv[3], std::stoll(argv[4]), argv[5]);
  std::cerr << "usage: trovane-bench-download serve SIZE_MB | fetch URL SHA256 SIZE DEST\n";
  return 2;
}
