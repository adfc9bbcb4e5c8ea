// Viewer admission: the challenge, the unattended proof with its lock-out, the approval prompt,
// pairing, and the start and end of a session as the host sees them. Everything here runs on the
// event loop except the prompt, which waits on a thread of its own.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "host/host.h"
#include "platform/desktop.h"
#include "proto/labels.h"
#include "util/encoding.h"
#include "util/time.h"
#include "util/utf8.h"

namespace wayfern::host {
namespace {

constexpr std::size_t kMaxSidBytes = 64;
constexpr std::size_t kMaxPending = 8;
// One device cannot take every place: the others can still be answered.
constexpr std::size_t kMaxPendingPerViewer = 2;
constexpr auto kPendingLife = std::chrono::seconds(120);
constexpr std::size_t kMaxNameCodePoints = 64;
constexpr std::size_t kMaxCaps = 16;
constexpr std::size_t kNonceBytes = 24;
constexpr std::int64_t kLockTries = 5;
constexpr auto kLockTime = std::chrono::seconds(600);
constexpr auto kPromptTime = std::chrono::seconds(90);
constexpr std::string_view kDefaultViewerName = "A computer";

// Characters that would change how the prompt lays out the name: C0 and C1 controls, the line
// and paragraph separators (a name could otherwise draw a fake "Code:" line above the real
// one) and the bidirectional controls (which could reorder the text around the name).
bool LayoutControl(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
         code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// The viewer's name for the prompt, the log and the paired list: layout controls become spaces,
// and the name is cut to its first 64 characters.
std::string ViewerName(const util::Json& body) {
  std::string name = util::JsonString(body, "name");
  if (name.empty()) return std::string(kDefaultViewerName);
  std::string out;
  std::size_t codePoints = 0;
  for (std::size_t i = 0; i < name.size() && codePoints < kMaxNameCodePoints; ++codePoints) {
    const util::Utf8Char c = util::DecodeUtf8(name, i);
    if (c.length == 0) {
      // Parsed JSON texts are valid UTF-8; a stray byte is dropped all the same.
      ++i;
      continue;
    }
    if (LayoutControl(c.code)) {
      out += ' ';
    } else {
      out.append(name, i, c.length);
    }
    i += c.length;
  }
  return out;
}

// The proof in either of the forms viewers send: 64 lowercase hexadecimal digits, or standard
// Base64 (of 32 bytes when it is right). nullopt when it is neither, which asks the person.
std::optional<util::Bytes> DecodeProof(const std::string& text) {
  constexpr std::size_t kHexProof = 64;
  if (text.size() == kHexProof && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return util::HexDecode(text);
  }
  return util::Base64Decode(text);
}

std::set<std::string> Capabilities(const util::Json& body) {
  std::set<std::string> caps;
  const util::Json& list = util::JsonArray(body, "caps");
  std::size_t count = std::min(list.size(), kMaxCaps);
  for (std::size_t i = 0; i < count; ++i) {
    if (list[i].is_string()) caps.insert(list[i].get<std::string>());
  }
  return caps;
}

std::string PromptText(const std::string& shownName, const std::string& code) {
  return shownName + " wants to see and control this computer.\n\nCode:  " + code +
         "\n\nAllow only if the same code is showing on their screen.\n\nAllow?";
}

}  // namespace

void Host::handle(const std::string& from, const util::Bytes& pub, const util::Json& body) {
  if (!body.is_object()) return;
  std::string type = util::JsonString(body, "t");
  std::string sid = util::JsonString(body, "sid");
  if (type.empty() || sid.empty() || sid.size() > kMaxSidBytes) return;

  bool ofSession = session_ && session_->Sid() == sid && session_->ViewerID() == from;
  if (type == "connect") {
    onConnect(from, pub, body, sid);
    return;
  }
  if (type == "auth") {
    auto found = pending_.find({from, sid});
    if (found == pending_.end() || found->second.pub != pub) return;
    onAuth(from, body, sid);
    return;
  }
  if (type == "bye") {
    if (ofSession) endSession("viewer left");
    pending_.erase({from, sid});
    return;
  }
  if (!ofSession) return;
  if (type == "ice") {
    session_->AddCandidate(body);
    return;
  }
  if (type == "answer") {
    auto sdp = body.find("sdp");
    if (sdp == body.end() || !sdp->is_string()) return;
    auto accepted = session_->AcceptAnswer(sdp->get<std::string>());
    if (accepted) {
      answered_ = true;
      return;
    }
    logf_("host: the viewer's answer was not usable: %v", accepted.error());
    // The viewer answers once: without a usable answer the session can never carry a picture,
    // yet it would keep this computer busy. A stray second answer leaves a working one alone.
    if (!answered_) endSession("unusable answer", "bad-answer");
  }
}

void Host::onConnect(const std::string& from, const util::Bytes& pub, const util::Json& body,
                     const std::string& sid) {
  if (!settings_.AllowControl) {
    reject(from, sid, "not-accepting");
    return;
  }
  util::MonoTime now = clock_->Now();
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.at >= kPendingLife; });
  if (pending_.size() >= kMaxPending) return;
  // A new connect under one of its own session ids replaces that attempt and takes no place.
  const std::size_t ofViewer = static_cast<std::size_t>(std::count_if(
      pending_.begin(), pending_.end(),
      [&](const auto& entry) { return entry.first.first == from && entry.first.second != sid; }));
  if (ofViewer >= kMaxPendingPerViewer) return;

  auto nonce = proto::RandomBytes(kNonceBytes);
  if (!nonce) {
    // A challenge without a fresh nonce could be replayed; there is no safe way on.
    logf_("host: the system's random source failed: %v", nonce.error());
    std::abort();
  }
  Pending record{from, pub, ViewerName(body), *nonce, now, Capabilities(body)};

  bool paired = isPaired(from, pub);
  bool unattended = paired && settings_.Unattended && !secrets_.UnattendedSalt.empty();
  util::Json challenge = {{"t", "challenge"},
                          {"sid", sid},
                          {"nonce", util::Base64Encode(record.nonce)},
                          {"paired", paired},
                          {"unattended", unattended},
                          {"name", settings_.DeviceName}};
  if (unattended) challenge["salt"] = util::Base64Encode(secrets_.UnattendedSalt);
  pending_[{from, sid}] = std::move(record);
  signal_->Send(from, challenge);
}

// The caller has checked that this sender's attempt under sid exists and has this key.
void Host::onAuth(const std::string& from, const util::Json& body, const std::string& sid) {
  Pending attempt = pending_.at({from, sid});
  bool paired = isPaired(from, attempt.pub);

  // An empty text reads like a missing member: no proof, so the person here is asked.
  std::optional<util::Bytes> proof;
  if (std::string text = util::JsonString(body, "proof"); !text.empty()) {
    proof = DecodeProof(text);
  }
  if (!proof) {
    askApproval(attempt, sid, paired);
    return;
  }

  bool open = paired && settings_.Unattended && !secrets_.UnattendedKey.empty();
  bool locked = lockedOut(from);
  if (!open || locked) {
    pending_.erase({from, sid});
    reject(from, sid, locked ? "locked" : "unattended-off");
    return;
  }

  util::Bytes hostPub = identity_.Pub();
  util::Bytes expected =
      proto::HMAC(secrets_.UnattendedKey,
                  {util::AsBytes(proto::kUnattendedLabel), attempt.nonce, attempt.pub, hostPub});
  if (proto::ConstantTimeEqual(expected, *proof)) {
    bad_.erase(from);
    accept(attempt, sid);
    return;
  }

  BadTries& tries = bad_[from];
  tries.n += 1;
  tries.at = clock_->Now();
  logf_("host: wrong unattended password from %s (%d of 5)", attempt.name, tries.n);
  pending_.erase({from, sid});
  reject(from, sid, "bad-password");
}

bool Host::isPaired(const std::string& id, const util::Bytes& pub) const {
  std::string key = util::Base64Encode(pub);
  return std::any_of(
      secrets_.Paired.begin(), secrets_.Paired.end(),
      [&](const store::Paired& entry) { return entry.ID == id && entry.Pub == key; });
}

bool Host::lockedOut(const std::string& id) {
  auto found = bad_.find(id);
  if (found == bad_.end()) return false;
  if (clock_->Now() - found->second.at <= kLockTime) return found->second.n >= kLockTries;
  bad_.erase(found);
  return false;
}

void Host::askApproval(const Pending& pending, const std::string& sid, bool paired) {
  // The record may live in pending_, which the steps below change.
  Pending attempt = pending;
  if (prompting_) {
    pending_.erase({attempt.viewerID, sid});
    reject(attempt.viewerID, sid, "busy");
    return;
  }
  prompting_ = true;
  promptNonce_ = attempt.nonce;
  std::string code = proto::PairingCode(attempt.pub, identity_.Pub(), attempt.nonce);
  signal_->Send(attempt.viewerID, {{"t", "waiting"}, {"sid", sid}});
  std::string shownName = paired ? attempt.name : attempt.name + " (new device)";
  logf_("host: approval prompt shown for %s, code %s", attempt.name, code);

  // The previous prompt has already posted its answer (prompting_ was cleared by it), so this
  // join is short.
  if (promptThread_.joinable()) promptThread_.join();
  promptThread_ =
      std::jthread([this, sid, viewerID = attempt.viewerID, text = PromptText(shownName, code)] {
        util::Result<bool> answer = platform::Ask("Wayfern", text, kPromptTime);
        if (!answer) {
          // The viewer is told "denied" all the same, though no person answered.
          logf_("host: the approval prompt could not be shown (%v); the viewer is declined",
                answer.error());
        }
        bool yes = answer && *answer;
        Do([this, sid, viewerID, yes] { onPromptAnswer(sid, viewerID, yes); });
      });
}

void Host::onPromptAnswer(const std::string& sid, const std::string& viewerID, bool yes) {
  prompting_ = false;
  util::Bytes nonce = std::exchange(promptNonce_, {});
  auto found = pending_.find({viewerID, sid});
  // Gone (the viewer left, it expired) or replaced by a newer attempt whose code was never shown.
  if (found == pending_.end() || found->second.nonce != nonce) {
    return;
  }
  Pending attempt = found->second;
  if (!yes) {
    pending_.erase(found);
    reject(viewerID, sid, "denied");
    return;
  }
  pair(attempt);
  accept(attempt, sid);
}

void Host::pair(const Pending& pending) {
  if (isPaired(pending.viewerID, pending.pub)) return;
  std::erase_if(secrets_.Paired,
                [&](const store::Paired& entry) { return entry.ID == pending.viewerID; });
  secrets_.Paired.push_back({pending.viewerID, util::Base64Encode(pending.pub), pending.name,
                             util::LocalTimestamp(clock_->WallNow())});
  save();
  changed();
}

void Host::accept(const Pending& pending, const std::string& sid) {
  Pending attempt = pending;
  pending_.erase({attempt.viewerID, sid});
  endSession("replaced by a new session");

  util::Result<std::unique_ptr<Session>> started =
      options_.startSession ? options_.startSession(*this, attempt, sid)
                            : util::Result<std::unique_ptr<Session>>(
                                  util::MakeError("this build cannot run viewer sessions"));
  if (!started) {
    logf_("host: could not start the session: %v", started.error());
    pending_.erase({attempt.viewerID, sid});
    reject(attempt.viewerID, sid, "host-error");
    return;
  }
  session_ = std::move(*started);
  answered_ = false;
  keepAwake(true, true);
  platform::WakeDisplay();
  signal_->RefreshIce();
  logf_("host: session accepted for %s", attempt.name);
  changed();
}

void Host::endSession(const std::string& reason, const std::string& viewerReason) {
  if (!session_) return;
  std::unique_ptr<Session> ended = std::move(session_);
  logf_("host: session ended (%s)", reason);
  ended->stop();
  if (viewerReason.empty()) {
    signal_->Send(ended->ViewerID(), {{"t", "bye"}, {"sid", ended->Sid()}});
  } else {
    reject(ended->ViewerID(), ended->Sid(), viewerReason);
  }
  keepAwake(settings_.AllowControl, false);
  changed();
}

void Host::reject(const std::string& to, const std::string& sid, const std::string& reason) {
  signal_->Send(to, {{"t", "reject"}, {"sid", sid}, {"reason", reason}});
}

}  // namespace wayfern::host
