/*
 * Implements `PeerConnection` over a GStreamer pipeline holding one webrtcbin. Offer, answer and
 * description calls go through `call_with_promise`, which turns webrtcbin's promise-based signals
 * into awaitables. Candidates are checked and mapped to an m-line index before
 * `add-ice-candidate`. State, candidate and data-channel signals arrive on webrtcbin's threads and
 * become `Work` items through `post` and `post_to`, run in order on the executor by one `drain` at
 * a time. ICE state is fed both by webrtcbin and by libnice's component states, with repeats
 * dropped in `report_ice_state`. Data channels are tracked weakly, so that failure, close and
 * teardown can report them closed. `close()` and the destructor stop the pipeline on a detached
 * thread.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <ranges>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "platform/webrtc/gsignal.hpp"
#include "platform/webrtc/gst_data_channel.hpp"
#include "platform/webrtc/ice_config.hpp"
#include "platform/webrtc/wait_list.hpp"
#include "platform/webrtc/webrtc.hpp"

namespace quillbay {

std::string_view to_string(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

// The return after the switch covers a value outside the enumerators; every `to_string` and
// `map_state` here does the same.
std::string_view to_string(RtcPeerConnectionState state) {
  switch (state) {
    case RtcPeerConnectionState::new_: return "new";
    case RtcPeerConnectionState::connecting: return "connecting";
    case RtcPeerConnectionState::connected: return "connected";
    case RtcPeerConnectionState::disconnected: return "disconnected";
    case RtcPeerConnectionState::failed: return "failed";
    case RtcPeerConnectionState::closed: return "closed";
  }
  return "new";
}

std::string_view to_string(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::new_: return "new";
    case IceConnectionState::checking: return "checking";
    case IceConnectionState::connected: return "connected";
    case IceConnectionState::completed: return "completed";
    case IceConnectionState::disconnected: return "disconnected";
    case IceConnectionState::failed: return "failed";
    case IceConnectionState::closed: return "closed";
  }
  return "new";
}

std::string_view to_string(IceGatheringState state) {
  switch (state) {
    case IceGatheringState::new_: return "new";
    case IceGatheringState::gathering: return "gathering";
    case IceGatheringState::complete: return "complete";
  }
  return "new";
}

namespace {

using boost::asio::awaitable;
using webrtc_detail::GstDataChannel;

RtcPeerConnectionState map_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return RtcPeerConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return RtcPeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return RtcPeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return RtcPeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return RtcPeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return RtcPeerConnectionState::closed;
  }
  return RtcPeerConnectionState::new_;
}

// The failed and disconnected enumerators are listed out of order, but each maps to its own state.
IceConnectionState map_state(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::new_;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::closed;
  }
  return IceConnectionState::new_;
}

IceGatheringState map_state(GstWebRTCICEGatheringState state) {
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::new_;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::complete;
  }
  return IceGatheringState::new_;
}

// Owns a parsed `GstSDPMessage`; `release` hands it to a session description, after which the
// destructor frees nothing.
struct SdpMessage {
  GstSDPMessage* message = nullptr;
  SdpMessage() = default;
  SdpMessage(const SdpMessage&) = delete;
  SdpMessage& operator=(const SdpMessage&) = delete;
  ~SdpMessage() {
    if (message != nullptr) {
      gst_sdp_message_free(message);
    }
  }
  GstSDPMessage* release() { return std::exchange(message, nullptr); }
};

Result<std::unique_ptr<SdpMessage>> parse_sdp(const std::string& text) {
  // A quick check before the parser; e.g. an empty string, or text starting with a blank line,
  // fails here with this message.
  if (!text.starts_with("v=")) {
    return failure("SDP text does not start with a version line");
  }
  auto sdp = std::make_unique<SdpMessage>();
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp->message) != GST_SDP_OK || sdp->message == nullptr) {
    return failure("SDP text could not be parsed");
  }
  // A text that parses but has no m= line is still refused.
  if (gst_sdp_message_medias_len(sdp->message) == 0) {
    return failure("SDP text has no media section");
  }
  return sdp;
}

// The media ids and ICE user fragments of an SDP text, by m-line index.
struct MediaIds {
  std::vector<std::optional<std::string>> mids;
  std::vector<std::optional<std::string>> ufrags;
};

MediaIds media_ids(const GstSDPMessage* sdp) {
  MediaIds ids;
  // The session-level ufrag is the fallback for any section without its own.
  const char* session_ufrag = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag");
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    const char* ufrag = gst_sdp_media_get_attribute_val(media, "ice-ufrag");
    if (ufrag == nullptr) {
      ufrag = session_ufrag;
    }
    // Both vectors get one entry per m-line, nullopt where the attribute is absent, so index i in
    // either means m-line i.
    ids.mids.push_back(mid != nullptr ? std::optional<std::string>(mid) : std::nullopt);
    ids.ufrags.push_back(ufrag != nullptr ? std::optional<std::string>(ufrag) : std::nullopt);
  }
  return ids;
}

// Takes ownership of `description`: the SDP text is copied out and the description freed.
std::optional<SessionDescription> to_description(GstWebRTCSessionDescription* description) {
  if (description == nullptr) {
    return std::nullopt;
  }
  SessionDescription result;
  result.type = description->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::offer : SdpType::answer;
  gchar* text = gst_sdp_message_as_text(description->sdp);
  result.sdp = text != nullptr ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(description);
  return result;
}

// Takes ownership of `error` and frees it; the fallback covers a null error or a null message.
std::string take_error(GError* error, std::string_view fallback) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  g_clear_error(&error);
  return message;
}

// The error of a promise's reply, if it has one.
std::optional<std::string> reply_error(GstPromise* promise) {
  // Any outcome other than a reply, e.g. interrupted or expired, counts as failure, as does a null
  // promise.
  if (promise == nullptr || gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return "the operation was interrupted";
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    return take_error(error, "unknown error");
  }
  return std::nullopt;
}

// One promise-based webrtcbin call: emit() starts it with a new promise,
// read() turns the reply into the result. A promise dropped without a reply
// completes with a failure, so no caller waits for ever. The reply can
// resume the caller on another thread before emit() has returned, so emit
// must capture by value and nothing here touches the caller's frame after it.
template <class T, class Emit, class Read>
awaitable<T> call_with_promise(Emit emit, Read read) {
  // Shared by the promise's two callbacks and freed by its destroy notify; `done` makes `finish`
  // run exactly once, with the reply or with "abandoned".
  struct State {
    std::move_only_function<void(T)> finish;
    Read read;
    bool done = false;
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [&](auto handler) {
        // The completion handler moves into `finish`, so the awaiting coroutine is resumed only
        // from the promise's callbacks.
        auto* state = new State{[h = std::move(handler)](T value) mutable {
                                  webrtc_detail::resume(std::move(h), std::move(value));
                                },
                                std::move(read)};
        // The change func runs when the promise gets a reply or is interrupted; the destroy notify
        // runs when its last reference is dropped.
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* p, gpointer data) {
              auto* s = static_cast<State*>(data);
              if (!s->done) {
                s->done = true;
                s->finish(s->read(p));
              }
            },
            state,
            [](gpointer data) {
              auto* s = static_cast<State*>(data);
              if (!s->done) {
                s->done = true;
                s->finish(T(failure("the operation was abandoned")));
              }
              delete s;
            });
        // Moved to a local first: once `start(promise)` runs, the caller may already have resumed,
        // and the captured `emit` in its frame may be gone.
        Emit start = std::move(emit);
        start(promise);
        // Drops this reference; once every other holder drops theirs, the destroy notify frees
        // `State`, failing the call if no reply came.
        gst_promise_unref(promise);
      },
      boost::asio::use_awaitable);
}

// One budget for all channels together, not per channel.
constexpr std::chrono::milliseconds kChannelCloseGrace{500};

class GstPeerConnection final : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  // Takes over the reference to `pipeline` and takes one to `webrtc`.
  GstPeerConnection(boost::asio::any_io_executor executor, GstElement* pipeline, GstElement* webrtc)
      : executor_(std::move(executor)), pipeline_(pipeline), webrtc_(GST_ELEMENT(gst_object_ref(webrtc))) {}

  // The elements stay alive with this object, so that reads after close()
  // are safe. They are released on a thread of their own: stopping can
  // block, and webrtcbin cannot be finalized on one of its own threads,
  // where the last reference may be dropped.
  ~GstPeerConnection() override {
    // `running` is true only if `close()` never ran; otherwise teardown already stopped the
    // pipeline, so it is stopped at most once.
    const bool running = !closed_.exchange(true);
    // The thread gets copies of the raw pointers and drops this object's references, so it may
    // finish long after the object is gone.
    std::thread([pipeline = pipeline_, webrtc = webrtc_, running] {
      if (running) {
        stop_pipeline(pipeline);
      }
      gst_object_unref(webrtc);
      gst_object_unref(pipeline);
    }).detach();
  }

  // `agent` is libnice's agent behind webrtcbin, or null.
  void connect_signals(GObject* agent) {
    // Every callback holds only a weak reference, so a signal arriving after this object is gone
    // does nothing; handler ids are not kept.
    auto self = shared_from_this();
    if (agent != nullptr) {
      // webrtcbin leaves its ICE connection state at "new" in a data-only
      // session; libnice's component states tell the real one.
      webrtc_detail::connect_weak(agent, "component-state-changed", G_CALLBACK(on_component_state), self);
    }
    webrtc_detail::connect_weak(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state), self);
    webrtc_detail::connect_weak(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_ice_state), self);
    webrtc_detail::connect_weak(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), self);
    webrtc_detail::connect_weak(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate), self);
    webrtc_detail::connect_weak(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel_signal), self);
  }

  awaitable<Result<SessionDescription>> create_offer() override { return create_description(SdpType::offer); }
  awaitable<Result<SessionDescription>> create_answer() override { return create_description(SdpType::answer); }

  awaitable<VoidResult> set_local_description(SessionDescription description) override {
    auto sdp = parse_sdp(description.sdp);
    if (!sdp) {
      co_return failure(sdp.error());
    }
    {
      std::lock_guard lock(mutex_);
      // Stored before webrtcbin sees the description, so candidates gathered for it can be tagged
      // with its mids and ufrags.
      local_ids_ = media_ids((*sdp)->message);
    }
    co_return co_await set_description("set-local-description", description.type, std::move(*sdp));
  }

  awaitable<VoidResult> set_remote_description(SessionDescription description) override {
    auto sdp = parse_sdp(description.sdp);
    if (!sdp) {
      co_return failure(sdp.error());
    }
    co_return co_await set_description("set-remote-description", description.type, std::move(*sdp));
  }

  std::optional<SessionDescription> local_description() const override {
    // A pending description takes precedence over the current one.
    return read_description("pending-local-description", "current-local-description");
  }

  std::optional<SessionDescription> remote_description() const override {
    return read_description("pending-remote-description", "current-remote-description");
  }

  // Reads and copies the SDP text on each call.
  bool has_remote_description() const override { return remote_description().has_value(); }

  awaitable<VoidResult> add_ice_candidate(IceCandidate candidate) override {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    // The remote SDP is read and parsed again for each candidate, to map mids to indexes.
    auto remote = remote_description();
    if (!remote) {
      co_return failure("no remote description is set");
    }
    auto sdp = parse_sdp(remote->sdp);
    if (!sdp) {
      co_return failure(sdp.error());
    }
    const MediaIds ids = media_ids((*sdp)->message);
    guint mline = 0;
    if (candidate.sdp_mline_index) {
      mline = *candidate.sdp_mline_index;
    } else if (candidate.sdp_mid) {
      // Compares optionals, so a section without a mid never matches.
      auto found = std::ranges::find(ids.mids, candidate.sdp_mid);
      if (found == ids.mids.end()) {
        co_return failure("no media section has the mid \"" + *candidate.sdp_mid + "\"");
      }
      mline = static_cast<guint>(found - ids.mids.begin());
    } else {
      co_return failure("the candidate has neither an sdpMid nor an sdpMLineIndex");
    }
    // Also applies to an index given directly.
    if (mline >= ids.mids.size()) {
      co_return failure("no media section has the index " + std::to_string(mline));
    }
    std::string line = candidate.candidate;
    if (line.starts_with("a=")) {
      line.erase(0, 2);
    }
    // An empty candidate skips the check and is passed on as null.
    if (!line.empty()) {
      // foundation component transport priority address port "typ" type ...
      std::vector<std::string_view> fields;
      for (auto part : std::views::split(std::string_view(line), ' ')) {
        if (!part.empty()) {
          fields.emplace_back(part.begin(), part.end());
        }
      }
      // Example: "candidate:f 1 udp 100 addr 5000 typ host" splits into 8 fields, with "typ" at
      // index 6, and passes.
      if (!line.starts_with("candidate:") || fields.size() < 8 || fields[6] != "typ") {
        co_return failure("could not parse ICE candidate \"" + candidate.candidate + "\"");
      }
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.empty() ? nullptr : line.c_str());
    co_return VoidResult{};
  }

  awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(std::string label) override {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    GstWebRTCDataChannel* raw = nullptr;
    // The signal returns a new reference, which is dropped once `wrap` has taken its own.
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &raw);
    if (raw == nullptr) {
      co_return failure("webrtcbin could not create the data channel");
    }
    auto channel = GstDataChannel::wrap(executor_, raw);
    g_object_unref(raw);
    track(channel);
    co_return std::shared_ptr<DataChannel>(channel);
  }

  awaitable<VoidResult> close() override {
    // Only the first call starts teardown and stops event delivery; every caller, first or not,
    // waits until the teardown thread sets `torn_down_`.
    if (!closed_.exchange(true)) {
      {
        std::lock_guard lock(mutex_);
        // From here `post` drops new work, so no later signal reaches a handler; work already
        // queued still drains.
        events_closed_ = true;
      }
      start_teardown(shared_from_this());
    }
    co_await teardown_.wait_while([this] { return !torn_down_; });
    co_return VoidResult{};
  }

  void on_connection_state_change(ConnectionStateHandler handler) override {
    std::lock_guard lock(mutex_);
    connection_state_handler_ = std::move(handler);
  }
  void on_ice_connection_state_change(IceConnectionStateHandler handler) override {
    std::lock_guard lock(mutex_);
    ice_state_handler_ = std::move(handler);
  }
  void on_ice_gathering_state_change(IceGatheringStateHandler handler) override {
    std::lock_guard lock(mutex_);
    gathering_handler_ = std::move(handler);
  }
  void on_local_candidate(LocalCandidateHandler handler) override {
    std::lock_guard lock(mutex_);
    candidate_handler_ = std::move(handler);
  }
  void on_data_channel(DataChannelHandler handler) override {
    std::lock_guard lock(mutex_);
    data_channel_handler_ = std::move(handler);
  }

 private:
  using Work = std::function<awaitable<void>()>;

  awaitable<Result<SessionDescription>> create_description(SdpType type) {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    const char* field = type == SdpType::offer ? "offer" : "answer";
    const char* signal = type == SdpType::offer ? "create-offer" : "create-answer";
    // Both callbacks capture values only, because the awaiting frame may be gone when they run.
    co_return co_await call_with_promise<Result<SessionDescription>>(
        [webrtc = webrtc_, signal](GstPromise* promise) {
          // An extra reference is held for the length of the emission.
          gst_object_ref(webrtc);
          g_signal_emit_by_name(webrtc, signal, nullptr, promise);
          gst_object_unref(webrtc);
        },
        [field](GstPromise* promise) -> Result<SessionDescription> {
          if (auto error = reply_error(promise)) {
            return failure(*error);
          }
          const GstStructure* reply = gst_promise_get_reply(promise);
          GstWebRTCSessionDescription* description = nullptr;
          if (reply == nullptr ||
              !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr)) {
            return failure(std::string("webrtcbin gave no ") + field);
          }
          // The description is non-null here; `to_description` frees it.
          return *to_description(description);
        });
  }

  awaitable<VoidResult> set_description(const char* signal, SdpType type, std::unique_ptr<SdpMessage> sdp) {
    if (closed_) {
      co_return failure("the peer connection is closed");
    }
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
        type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp->release());
    co_return co_await call_with_promise<VoidResult>(
        [webrtc = webrtc_, signal, description](GstPromise* promise) {
          gst_object_ref(webrtc);
          g_signal_emit_by_name(webrtc, signal, description, promise);
          // Freed as soon as the signal returns; the callback is its only owner.
          gst_webrtc_session_description_free(description);
          gst_object_unref(webrtc);
        },
        [](GstPromise* promise) -> VoidResult {
          if (auto error = reply_error(promise)) {
            return failure(*error);
          }
          return {};
        });
  }

  // `g_object_get` of a boxed property returns a copy, which `to_description` frees.
  std::optional<SessionDescription> read_description(const char* pending, const char* current) const {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc_, pending, &description, nullptr);
    if (description == nullptr) {
      g_object_get(webrtc_, current, &description, nullptr);
    }
    return to_description(description);
  }

  // Queues one unit of work for the handlers; called on webrtcbin's threads.
  void post(Work work) {
    std::lock_guard lock(mutex_);
    // After `close()` starts, work is dropped rather than queued.
    if (events_closed_) {
      return;
    }
    events_.push_back(std::move(work));
    if (!draining_) {
      draining_ = true;
      // One `drain` at a time keeps handler calls in the order their signals arrived.
      webrtc_detail::spawn_detached(executor_, drain(shared_from_this()));
    }
  }

  static awaitable<void> drain(std::shared_ptr<GstPeerConnection> self) {
    for (;;) {
      Work work;
      {
        std::lock_guard lock(self->mutex_);
        if (self->events_.empty()) {
          self->draining_ = false;
          co_return;
        }
        work = std::move(self->events_.front());
        self->events_.pop_front();
      }
      try {
        co_await work();
      } catch (...) {
        // A failing handler must not stop the connection's later events.
      }
    }
  }

  // The handler is read under the lock, then a copy is posted with the arguments copied by value.
  // With no handler nothing is queued, so a handler installed later never sees earlier events.
  template <class Handler, class... Args>
  void post_to(Handler GstPeerConnection::*member, Args... args) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = this->*member;
    }
    if (handler) {
      post([handler, args...]() { return handler(args...); });
    }
  }

  void track(const std::shared_ptr<GstDataChannel>& channel) {
    std::lock_guard lock(mutex_);
    // Expired entries are pruned on each add, so the list does not grow with channels that are
    // gone.
    std::erase_if(channels_, [](const auto& weak) { return weak.expired(); });
    channels_.push_back(channel);
  }

  void report_channels_closed() {
    std::vector<std::weak_ptr<GstDataChannel>> channels;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock; `report_closed` runs outside it, because it takes each channel's
      // own lock and queues events.
      channels = channels_;
    }
    for (const auto& weak : channels) {
      if (auto channel = weak.lock()) {
        channel->report_closed();
      }
    }
  }

  static void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
    auto self = webrtc_detail::lock_weak<GstPeerConnection>(data);
    if (!self) {
      return;
    }
    GstWebRTCPeerConnectionState raw{};
    g_object_get(object, "connection-state", &raw, nullptr);
    const RtcPeerConnectionState state = map_state(raw);
    self->post_to(&GstPeerConnection::connection_state_handler_, state);
    // Each channel that opened and got no close event now gets one.
    if (state == RtcPeerConnectionState::failed || state == RtcPeerConnectionState::closed) {
      self->report_channels_closed();
    }
  }

  static void on_ice_state(GObject* object, GParamSpec*, gpointer data) {
    auto self = webrtc_detail::lock_weak<GstPeerConnection>(data);
    if (!self) {
      return;
    }
    GstWebRTCICEConnectionState raw{};
    g_object_get(object, "ice-connection-state", &raw, nullptr);
    self->report_ice_state(map_state(raw));
  }

  void report_ice_state(IceConnectionState state) {
    {
      std::lock_guard lock(mutex_);
      // Repeats are dropped, since webrtcbin and libnice can both report the same state.
      if (state == ice_state_) {
        return;
      }
      ice_state_ = state;
    }
    post_to(&GstPeerConnection::ice_state_handler_, state);
  }

  // NiceComponentState: disconnected, gathering, connecting, connected, ready, failed.
  static void on_component_state(GObject*, guint, guint, guint state, gpointer data) {
    auto self = webrtc_detail::lock_weak<GstPeerConnection>(data);
    if (!self) {
      return;
    }
    // Follows the order above: 0 disconnected, 2 connecting as checking, 3 connected, 4 ready as
    // completed, 5 failed; 1 (gathering) and unknown values are ignored.
    switch (state) {
      case 0: {
        bool was_connected = false;
        {
          std::lock_guard lock(self->mutex_);
          // Disconnected is reported only after connected or completed, so a component state of 0
          // during setup is not passed on.
          was_connected = self->ice_state_ == IceConnectionState::connected ||
                          self->ice_state_ == IceConnectionState::completed;
        }
        if (was_connected) {
          self->report_ice_state(IceConnectionState::disconnected);
        }
        break;
      }
      case 2: self->report_ice_state(IceConnectionState::checking); break;
      case 3: self->report_ice_state(IceConnectionState::connected); break;
      case 4: self->report_ice_state(IceConnectionState::completed); break;
      case 5: self->report_ice_state(IceConnectionState::failed); break;
      default: break;
    }
  }

  static void on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
    auto self = webrtc_detail::lock_weak<GstPeerConnection>(data);
    if (!self) {
      return;
    }
    GstWebRTCICEGatheringState raw{};
    g_object_get(object, "ice-gathering-state", &raw, nullptr);
    const IceGatheringState state = map_state(raw);
    self->post_to(&GstPeerConnection::gathering_handler_, state);
    if (state == IceGatheringState::complete) {
      // An empty optional tells the candidate handler that gathering has finished.
      self->post_to(&GstPeerConnection::candidate_handler_, std::optional<IceCandidate>());
    }
  }

  static void on_ice_candidate(GstElement*, guint mline, gchar* line, gpointer data) {
    auto self = webrtc_detail::lock_weak<GstPeerConnection>(data);
    if (!self || line == nullptr) {
      return;
    }
    IceCandidate candidate;
    candidate.candidate = line;
    candidate.sdp_mline_index = static_cast<std::uint16_t>(mline);
    {
      std::lock_guard lock(self->mutex_);
      // `local_ids_` comes from the last `set_local_description`; a candidate for an m-line beyond
      // it gets no mid or ufrag.
      if (mline < self->local_ids_.mids.size()) {
        candidate.sdp_mid = self->local_ids_.mids[mline];
        candidate.username_fragment = self->local_ids_.ufrags[mline];
      }
    }
    self->post_to(&GstPeerConnection::candidate_handler_, std::optional<IceCandidate>(std::move(candidate)));
  }

  static void on_data_channel_signal(GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
    auto self = webrtc_detail::lock_weak<GstPeerConnection>(data);
    if (!self || raw == nullptr) {
      return;
    }
    // Wrapped here, so that no message is missed before the handler runs.
    auto channel = GstDataChannel::wrap(self->executor_, raw);
    // Tracked weakly, so a failed or closed connection can report it closed.
    self->track(channel);
    self->post_to(&GstPeerConnection::data_channel_handler_, std::shared_ptr<DataChannel>(channel));
  }

  // Closes the channels and stops the pipeline on a thread of its own: it
  // can block when the peer has vanished, and must run on neither
  // webrtcbin's nor the caller's thread.
  void start_teardown(std::shared_ptr<GstPeerConnection> keep) {
    // Strong references are taken under the lock and keep the channels alive on the teardown
    // thread.
    std::vector<std::shared_ptr<GstDataChannel>> channels;
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : channels_) {
        if (auto channel = weak.lock()) {
          channels.push_back(std::move(channel));
        }
      }
    }
    // `keep` holds this object alive until teardown has finished, even if every caller has dropped
    // it.
    std::thread([pipeline = pipeline_, keep = std::move(keep), channels = std::move(channels)]() mutable {
      // Closing the channels first tells the peer, if it is still there;
      // one that has vanished gets a short grace only.
      for (const auto& channel : channels) {
        channel->close_now();
      }
      // Example: with 500 ms left, if the first channel takes 300 ms the second may wait 200 ms; a
      // channel that times out ends the waiting for all the rest.
      const auto deadline = std::chrono::steady_clock::now() + kChannelCloseGrace;
      for (const auto& channel : channels) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !channel->wait_closed(left)) {
          break;
        }
      }
      // The channels are released before the pipeline is stopped.
      channels.clear();
      stop_pipeline(pipeline);
      // Wakes every waiting `close()`.
      keep->teardown_.change_and_wake([&] { keep->torn_down_ = true; });
      // After the pipeline stops, each channel that opened and got no close event gets one; `post`
      // is already closed, but channels queue their own events.
      keep->report_channels_closed();
      keep.reset();
    }).detach();
  }

  static void stop_pipeline(GstElement* pipeline) {
    flush_sctp_encoders(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
  }

  // A streaming thread blocked in sctpenc holds a pad lock that stopping the
  // pipeline waits for; flushing its sink pads releases it.
  static void flush_sctp_encoders(GstElement* pipeline) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
      switch (gst_iterator_next(elements, &item)) {
        case GST_ITERATOR_OK: {
          auto* element = GST_ELEMENT(g_value_get_object(&item));
          GstElementFactory* factory = gst_element_get_factory(element);
          // Matched by factory name, in nested bins too, since the iteration recurses.
          if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
            GstIterator* pads = gst_element_iterate_sink_pads(element);
            GValue pad = G_VALUE_INIT;
            while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
              // Flush-start only; no flush-stop follows, because the pipeline goes to NULL next.
              gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
              g_value_reset(&pad);
            }
            g_value_unset(&pad);
            gst_iterator_free(pads);
          }
          g_value_reset(&item);
          break;
        }
        case GST_ITERATOR_RESYNC:
          // The bin changed during iteration; resync starts over, so an element may be flushed
          // twice.
          gst_iterator_resync(elements);
          break;
        default:
          done = true;
          break;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }

  boost::asio::any_io_executor executor_;
  GstElement* const pipeline_;
  GstElement* const webrtc_;
  // Set by the first `close()` or by the destructor; the operations above refuse work once it is
  // set.
  std::atomic<bool> closed_{false};

  mutable std::mutex mutex_;
  std::deque<Work> events_;
  bool draining_ = false;
  // Once set, `post` drops all new work.
  bool events_closed_ = false;
  MediaIds local_ids_;
  // The last ICE state passed on, used to drop repeats.
  IceConnectionState ice_state_ = IceConnectionState::new_;
  std::vector<std::weak_ptr<GstDataChannel>> channels_;
  ConnectionStateHandler connection_state_handler_;
  IceConnectionStateHandler ice_state_handler_;
  IceGatheringStateHandler gathering_handler_;
  LocalCandidateHandler candidate_handler_;
  DataChannelHandler data_channel_handler_;

  webrtc_detail::WaitList teardown_;
  bool torn_down_ = false;
};

// Drops every message as it is posted, so the bus never builds up messages nobody reads.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage*, gpointer) { return GST_BUS_DROP; }

bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

}  // namespace

Result<SessionDescription> parse_session_description(SdpType type, std::string sdp) {
  // Parsing needs GStreamer initialized.
  if (auto init = initialize_webrtc(); !init) {
    return failure(init.error());
  }
  if (auto parsed = parse_sdp(sdp); !parsed) {
    return failure(parsed.error());
  }
  return SessionDescription{type, std::move(sdp)};
}

VoidResult initialize_webrtc() {
  static std::once_flag once;
  // Cached: every call after the first returns the first outcome, failure included, without
  // retrying.
  static VoidResult result;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      result = failure("GStreamer could not start: " + take_error(error, "unknown error"));
      return;
    }
    // Each element a connection relies on is looked up once, and the first missing one is named in
    // the error.
    for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlsdec", "dtlsenc", "sctpenc", "sctpdec"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (factory == nullptr) {
        result = failure(std::string("the GStreamer element ") + name + " is not installed");
        return;
      }
      gst_object_unref(factory);
    }
    // The first DTLS element of the process generates the certificate that
    // every later connection shares; pay that here rather than mid-connect.
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
      gst_object_unref(dtls);
    }
  });
  return result;
}

Result<std::shared_ptr<PeerConnection>> create_peer_connection(boost::asio::any_io_executor executor,
                                                               const std::vector<IceServer>& ice_servers,
                                                               PeerConnectionTestSeams seams) {
  if (auto init = initialize_webrtc(); !init) {
    return failure(init.error());
  }
  // webrtcbin takes one STUN server and no STUN over TLS.
  const auto usable = webrtc_detail::usable_ice_servers(ice_servers, {});
  // Each notice from the server filtering goes to stderr, one per line.
  for (const std::string& notice : usable.notices) {
    std::fprintf(stderr, "%s\n", notice.c_str());
  }
  auto config = webrtc_detail::map_ice_servers(usable.servers);
  if (!config) {
    return failure(config.error());
  }

  GstElement* pipeline = gst_pipeline_new(nullptr);
  if (pipeline != nullptr) {
    // Turns the pipeline's floating reference into the one reference held here.
    gst_object_ref_sink(pipeline);
  }
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (pipeline == nullptr || webrtc == nullptr) {
    if (pipeline != nullptr) {
      gst_object_unref(pipeline);
    }
    if (webrtc != nullptr) {
      gst_object_unref(webrtc);
    }
    return failure("webrtcbin could not be created");
  }
  // The bin takes webrtc's floating reference, so from here unreferencing the pipeline releases
  // both.
  gst_bin_add(GST_BIN(pipeline), webrtc);
  // Used only after webrtc is in the pipeline, which is why releasing the pipeline is enough.
  auto fail = [&](std::string message) {
    gst_object_unref(pipeline);
    return failure(std::move(message));
  };

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, drop_bus_message, nullptr, nullptr);
  gst_object_unref(bus);

  if (config->stun_server) {
    g_object_set(webrtc, "stun-server", config->stun_server->c_str(), nullptr);
  }
  for (const auto& turn : config->turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.uri.c_str(), &added);
    if (!added) {
      return fail("webrtcbin refused the TURN server \"" + turn.url + "\"");
    }
  }
  if (seams.relay_only) {
    // Test seam: restricts ICE to relay candidates.
    g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }

  // libnice: no UPnP discovery; keep-alive checks so that a vanished peer
  // turns the connection "failed".
  GObject* agent = nullptr;
  GObject* ice = nullptr;
  // Both properties are looked up before being read, so without a libnice agent `agent` stays null
  // and the settings and signal below are skipped.
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    if (has_property(ice, "agent")) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    g_object_unref(ice);
  }
  if (agent != nullptr) {
    if (has_property(agent, "upnp")) {
      g_object_set(agent, "upnp", FALSE, nullptr);
    }
    if (has_property(agent, "keepalive-conncheck")) {
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    }
  }

  // The connection takes over the pipeline reference and adds its own to webrtc.
  auto connection = std::make_shared<GstPeerConnection>(std::move(executor), pipeline, webrtc);
  connection->connect_signals(agent);
  if (agent != nullptr) {
    // The signal connection does not need this reference, so it is dropped here.
    g_object_unref(agent);
  }
  // On failure, dropping `connection` runs its destructor, which stops and releases the pipeline
  // on its own thread.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The connection owns the pipeline now and stops it when released.
    return failure("webrtcbin could not be started");
  }
  return std::shared_ptr<PeerConnection>(std::move(connection));
}

}  // namespace quillbay
