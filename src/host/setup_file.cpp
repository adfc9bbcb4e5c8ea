// Setup files: a server address and an access key handed out by an administrator. The file is
// deleted after a successful import from a path, because it holds the key.
#include <unistd.h>

#include <cerrno>

#include "host/host.h"
#include "store/files.h"

namespace wayfern::host {
namespace {

constexpr std::string_view kNotASetupFile = "That is not a Wayfern setup file.";
constexpr std::string_view kUnreadable = "Could not read that file.";
constexpr std::size_t kMinAccessKey = 16;
// Real setup files are a few hundred bytes; anything this large is something else.
constexpr std::size_t kMaxSetupFile = 64 * 1024;

// A text member, or nullopt when it is there with another type.
std::optional<std::string> TextMember(const util::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

util::Status Host::ImportSetup(std::string_view data) {
  if (auto applied = applySetup(data); !applied) return applied.error();
  return util::Ok();
}

util::Result<bool> Host::applySetup(std::string_view data) {
  auto object = util::ParseJsonObject(data);
  if (!object) return util::MakeError(std::string(kNotASetupFile));
  auto server = TextMember(*object, "server");
  auto accessKey = TextMember(*object, "accessKey");
  if (!server || !accessKey || !proto::ValidateServer(*server) ||
      accessKey->size() < kMinAccessKey) {
    return util::MakeError(std::string(kNotASetupFile));
  }
  settings_.ServerURL = *server;
  secrets_.AccessKey = *accessKey;
  // A setup file replaces an e-mail sign-in; the account server is not told.
  forgetSignIn();
  bool saved = save();
  logf_("app: setup file loaded");
  connect();
  changed();
  return saved;
}

util::Status Host::ImportSetupFile(const std::string& path) {
  auto contents = store::ReadFileUpTo(path, kMaxSetupFile);
  if (!contents) {
    return util::MakeError(std::string(errno == EFBIG ? kNotASetupFile : kUnreadable));
  }
  auto applied = applySetup(*contents);
  if (!applied) return applied.error();
  if (*applied) {
    ::unlink(path.c_str());
  } else {
    logf_("app: the setup file is kept because its settings could not be saved");
  }
  return util::Ok();
}

}  // namespace wayfern::host
