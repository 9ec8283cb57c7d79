// Looking up the latest release of OpenCode on GitHub: the asset of a given name, with the
// SHA-256 digest the release publishes for it. A document of another shape is refused whole.
#include "setup/download.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"

namespace trovane {

namespace {

constexpr size_t kReleaseDocumentLimit = 8 << 20;
constexpr std::string_view kDigestPrefix = "sha256:";

Error undecodable(std::string_view why) {
  Error cause{std::string(why)};
  return Wrapped(fmt::format("непонятный ответ GitHub: {}", cause.text()), cause);
}

// A member of a release object that has another type makes the document one we do not
// understand.
template <typename T>
ErrorOr<T> releaseMember(ErrorOr<T> read) {
  if (!read) return Fail(undecodable(read.error().text()));
  return read;
}

}  // namespace

ErrorOr<releaseAsset> LatestAsset(const Context& ctx, http::Client& client, std::string_view api,
                                  std::string_view name, std::string_view downloadPrefix) {
  http::Request req;
  req.url = std::string(api.empty() ? kLatestReleaseAPI : api);
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", userAgent()}};
  auto resp = client.fetch(ctx, req, kReleaseDocumentLimit);
  if (auto ended = ctx.err(); ended && Is(*ended, ErrCancelled())) return Fail(*ended);
  std::optional<Error> failed;
  if (!resp)
    failed = resp.error();
  else if (resp->bodyError)
    failed = *resp->bodyError;
  if (failed)
    return Fail(
        UserError("нет связи с GitHub, откуда скачивается OpenCode, проверьте интернет", *failed));
  if (resp->status != 200)
    return Fail(Error(fmt::format("GitHub ответил ошибкой {} при поиске OpenCode", resp->status)));

  auto doc = json::parse(resp->body);
  if (!doc)
    return Fail(
        Wrapped(fmt::format("непонятный ответ GitHub: {}", doc.error().text()), doc.error()));
  if (!doc->isObject()) return Fail(undecodable("ответ не объект"));
  std::string tag = TRY(releaseMember(doc->stringMember("tag_name")));
  const json::Array* assets = TRY(releaseMember(doc->arrayMember("assets")));
  static const json::Array none;
  const json::Array& list = assets ? *assets : none;

  // Every asset is decoded, as a document with a malformed one is not one we understand.
  std::optional<releaseAsset> chosen;
  std::string digest;
  for (const json::Value& item : list) {
    if (!item.isObject()) return Fail(undecodable("файл выпуска не объект"));
    std::string itemName = TRY(releaseMember(item.stringMember("name")));
    std::string url = TRY(releaseMember(item.stringMember("browser_download_url")));
    std::string itemDigest = TRY(releaseMember(item.stringMember("digest")));
    int64_t size = TRY(releaseMember(item.intMember("size")));
    if (!chosen && itemName == name) {
      chosen = releaseAsset{.Tag = tag, .URL = std::move(url), .Size = size};
      digest = std::move(itemDigest);
    }
  }
  if (!chosen)
    return Fail(Error(fmt::format("в последнем выпуске OpenCode ({}) нет файла {}", tag, name)));
  if (!digest.starts_with(kDigestPrefix) || digest.size() != kDigestPrefix.size() + 64)
    return Fail(Error("у установщика OpenCode нет контрольной суммы, скачивание отменено"));
  if (!chosen->URL.starts_with(downloadPrefix))
    return Fail(Error(fmt::format("неожиданный адрес установщика: {}", chosen->URL)));
  chosen->SHA256 = asciiLower(std::string_view(digest).substr(kDigestPrefix.size()));
  return *chosen;
}

}  // namespace trovane
