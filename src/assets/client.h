// The client of the media API's asset registry: registering an uploaded file-service object as the
// user's asset, reading, listing and deleting assets, and downloading an asset's bytes into a local
// file that appears only once its bytes are verified. Every request runs as the signed-in user, bound
// to the first account the client sees; every failure maps to this client's error table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/exchange.h"
#include "assets/asset.h"
#include "auth/binding.h"
#include "auth/identity.h"
#include "config/config.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"
#include "qiv/record.h"
#include "qiv/transport.h"

namespace kelto::qiv {
class Progress;
}  // namespace kelto::qiv

namespace kelto::assets {

class Client {
 public:
  // `user` and `bytes` (the file service's byte transfers, for downloads) must outlive the client;
  // `lookup` supplies the proxy and certificate variables of the environment. With `loopOf` (the
  // session's own client) its requests share that client's loop and connections to the media API.
  Client(config::Public config, auth::UserSession& user, qiv::ByteTransport& bytes, platform::Lookup lookup,
         const platform::HttpClient* loopOf = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The clock of the exchanges' deadlines and of the ticket checks; tests replace it.
  platform::Clock clock = platform::systemClock();

  // Registers a stored object as the user's asset. An object that names its owner must name the
  // signed-in user (AUTH_ACCOUNT_MISMATCH before anything is sent); the answer must describe this very
  // object version (UPSTREAM_INVALID).
  Result<Asset> Register(const platform::Context& ctx, const qiv::Object& object);

  // Reads / deletes one asset. INPUT_INVALID, with nothing sent, for an id that is not an asset id;
  // UPSTREAM_INVALID for an answer about another asset or in another state.
  Result<Asset> Get(const platform::Context& ctx, std::string_view id);
  Result<Asset> Delete(const platform::Context& ctx, std::string_view id);

  // One page of assets after the cursor `after` (empty for the first page), at most `limit` (1 to 100),
  // in ascending id order.
  Result<AssetList> List(const platform::Context& ctx, std::string_view after, int limit);

  // A fresh download ticket for the asset, checked against it and against the service's clock.
  Result<DownloadTicket> ticket(const platform::Context& ctx, const Asset& asset);

  // Writes the asset's bytes to `output`, only once their size and digest are verified; an existing
  // file is replaced only with `overwrite` (DOWNLOAD_EXISTS otherwise, before anything is sent or at
  // the moment of placing the file). Returns the asset as read before the download. `progress` (null:
  // none) counts the bytes as they arrive.
  Result<Asset> Download(const platform::Context& ctx, std::string_view id, std::string_view output,
                         bool overwrite, qiv::Progress* progress = nullptr);

 private:
  struct Call {
    std::string_view method = "GET";
    std::string path{};
    std::optional<std::string> body{};
    std::optional<platform::Time> deadline{};
  };
  // Fills the caller's record from the answer's data; false when the data does not decode into it.
  using Fill = std::function<bool(const json::Value& data)>;

  // The one request procedure: as the bound user, through the media API's exchange, the data read into
  // the caller's record. `date`, when given, receives the answer's "Date" header ("" when absent).
  Status request(const platform::Context& ctx, const Call& call, const Fill& fill,
                 std::string* date = nullptr);
  Result<Asset> asset(const platform::Context& ctx, const Call& call);
  Result<DownloadTicket> ticketUntil(const platform::Context& ctx, const Asset& asset,
                                     std::optional<platform::Time> deadline);
  Status ownedBySignedInUser(const platform::Context& ctx, const qiv::Object& object);

  config::Public config_;
  auth::UserSession& user_;
  qiv::ByteTransport& bytes_;
  platform::HttpClient http_;
  api::Exchange api_;
  auth::AccountBinding binding_;
};

}  // namespace kelto::assets
