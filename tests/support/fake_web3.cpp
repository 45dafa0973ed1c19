/*
 * Serves the paths of a web3 market-data API from data that tests set per path. A request passes
 * the path check, then the method check, and then takes a scripted reply if there is one, else the
 * success envelope around the path's data. mu_ guards both maps, since answer() runs on the
 * server's thread.
 */
#include "support/fake_web3.hpp"

namespace support {

namespace {

// The method of each path, as the API serves it; the wrong one is answered 405.
const char* methodOf(const std::string& path) {
  if (path == FakeWeb3::SMART_MONEY || path == FakeWeb3::TOKEN_AUDIT || path == FakeWeb3::MEME_RANK) return "POST";
  if (path == FakeWeb3::WALLET_POSITIONS || path == FakeWeb3::TOKEN_SEARCH || path == FakeWeb3::TOKEN_INFO ||
      path == FakeWeb3::TOPIC_RANK)
    return "GET";
  return nullptr;
}

}  // namespace

FakeWeb3::FakeWeb3() {
  server_.set_handler([this](const HttpRequestRecord& r) { return answer(r); });
}

void FakeWeb3::setData(const std::string& path, nlohmann::ordered_json data) {
  std::lock_guard lk(mu_);
  data_[path] = std::move(data);
  // A scripted reply would win in answer(), so it is dropped to let the new data show.
  replies_.erase(path);
}

void FakeWeb3::setReply(const std::string& path, int status, std::string body) {
  std::lock_guard lk(mu_);
  replies_[path] = {status, std::move(body)};
}

HttpReply FakeWeb3::answer(const HttpRequestRecord& r) {
  const char* method = methodOf(r.path);
  if (!method) return HttpReply::text(404, R"({"success":false,"message":"not found"})", "application/json");
  if (r.method != method) return HttpReply::text(405, "method not allowed");
  std::lock_guard lk(mu_);
  if (auto it = replies_.find(r.path); it != replies_.end())
    return HttpReply::text(it->second.first, it->second.second, "application/json");
  nlohmann::ordered_json body = {{"code", "000000"}, {"message", nullptr}, {"success", true}};
  auto it = data_.find(r.path);
  // A path without data answers with an empty array.
  body["data"] = it == data_.end() ? nlohmann::ordered_json::array() : it->second;
  return HttpReply::text(200, body.dump(), "application/json");
}

}  // namespace support
