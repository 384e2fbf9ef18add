// The control client against tests/fixtures/fake_rtsp.py: the request bytes
// a camera reads, the states published for its replies, the datagrams that
// open the camera's path, the communication log.
#include "capture/camera_pages.h"
#include "http/server.h"
#include "rtsp/network_receiver.h"
#include "rtsp/rtsp_pages.h"
#include "rtsp/rtsp_session.h"
#include "rtsp/session.h"
#include "tests/capture/start_fixture.h"
#include "tests/codec/h264_fixture.h"
#include "tests/evidence/shell_helpers.h"
#include "tests/rtsp/rtp_support.h"
#include "tests/support/page_call.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

namespace {

using kovira::testing::configuredCamera;
using testsupport::ChildProcess;

const std::string kOk = "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n\r\n";

std::string sdpReply(const std::string& sessionLines, const std::string& control,
                     const std::string& sets = "Z0IAKpY1QPAET8s3AQEBAg==,aM4xsg==") {
  return "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: application/sdp\r\nContent-Base: {base}\r\n"
         "Content-Length: {len}\r\n\r\nv=0\r\ns=x\r\n" + sessionLines +
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + sets + "\r\n" +
         control;
}

const std::string kSetup =
    "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nTransport: RTP/AVP;unicast;client_port=8000-8001;server_port={rtp}-{rtcp}\r\n"
    "Session: Xoz.6j7H3BsH.Qi2;timeout=60\r\n\r\n";

// Collects the receiver's published states.
class StateLog final : public ClientPoint {
 public:
  StateLog() : ClientPoint(50) {}
  void StatesCallback(const State& s) override {
    std::lock_guard lock(mutex);
    states.emplace_back(s.state, s.error);
    grew.notify_all();
  }
  bool waitFor(ReceiverState state, ReceiverError error) {
    std::unique_lock lock(mutex);
    return grew.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(states.begin(), states.end(), std::pair{state, error}) != states.end();
    });
  }
  std::vector<std::pair<ReceiverState, ReceiverError>> snapshot() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::mutex mutex;
  std::condition_variable grew;
  std::vector<std::pair<ReceiverState, ReceiverError>> states;
};

class rtsp_control : public kovira::testing::CameraStartTest {
 protected:
  // Starts the server with script and connects camera 1 to url (its
  // "{port}" replaced).
  // watchdogSeconds: the receiver's reconnect period (0: the product's).
  void start(nlohmann::json script, const std::string& url = "rtsp://127.0.0.1:{port}/test", int watchdogSeconds = 0,
             bool connect = true) {
    const std::string scriptPath = (dir / "script.json").string();
    std::ofstream(scriptPath) << script.dump();
    server = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(KOVIRA_SOURCE_DIR) + "/tests/fixtures/fake_rtsp.py", "--script", scriptPath,
        "--log", (dir / "requests").string(), "--udp-log", (dir / "udp").string()});
    ASSERT_TRUE(server->waitForOutput("ready ", std::chrono::seconds(20))) << server->err();
    const std::string out = server->out();
    port = out.substr(out.find("ready ") + 6, out.find('\n') - out.find("ready ") - 6);
    fullUrl = url;
    fullUrl.replace(fullUrl.find("{port}"), 6, port);
    configuredCamera(1, {{"source", "rtsp"}, {"url", fullUrl}, {"enabled", 1}});
    if (watchdogSeconds == 0) {
      rtsp::replaceReceiverFactory({});
    } else {
      rtsp::replaceReceiverFactory([watchdogSeconds] { return std::make_unique<RtspNetworkReceiver>(watchdogSeconds); });
    }
    receiver = dynamic_cast<RtspNetworkReceiver*>(&getrtsp());
    ASSERT_NE(receiver, nullptr);
    states->SubscribeStates(receiver, 1);
    receiver->AddSession(1);
    if (connect) receiver->Connect(1, fullUrl);
  }
  void TearDown() override {
    states.reset();  // subscribers go before their publisher
    rtsp::shutdownReceiver();
    server.reset();
    CameraStartTest::TearDown();
  }
  std::string requests() { return evtest::readBytes((dir / "requests").string()); }
  // Requests of method the server logged.
  std::size_t count(const std::string& method) { return testsupport::occurrences("\n" + requests(), "\n" + method + " "); }
  bool requested(const std::string& method, std::size_t n) {
    return testsupport::waitUntil([&] { return count(method) >= n; }, std::chrono::seconds(20));
  }

  std::unique_ptr<ChildProcess> server;
  std::string port, fullUrl;
  RtspNetworkReceiver* receiver = nullptr;
  std::unique_ptr<StateLog> states = std::make_unique<StateLog>();
};

TEST_F(rtsp_control, WalksToPlayWithTheExactRequestsAndOpensThePath) {
  start({{"DESCRIBE", {sdpReply("", "a=control:stream=0\r\n")}}, {"SETUP", {kSetup}}});
  ASSERT_TRUE(states->waitFor(ReceiverStateConnected, ReceiverErrorNone));
  ASSERT_TRUE(requested("GET_PARAMETER", 1));
  const std::string stream = "rtsp://127.0.0.1:" + port + "/test/stream=0";
  EXPECT_EQ(requests(),
            "OPTIONS " + fullUrl + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: MERIVOLTA\r\n\r\n"
            "DESCRIBE " + fullUrl + " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: MERIVOLTA\r\nAccept: application/sdp\r\n\r\n"
            "SETUP " + stream + " RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: MERIVOLTA\r\n"
            "Transport: RTP/AVP;unicast;client_port=8000-8001\r\n\r\n"
            "PLAY " + stream + " RTSP/1.0\r\nCSeq: 4\r\nSession: Xoz.6j7H3BsH.Qi2\r\nRange: npt=0.000-\r\n"
            "User-Agent: MERIVOLTA\r\n\r\n"
            "GET_PARAMETER " + stream + " RTSP/1.0\r\nCSeq: 5\r\nSession: Xoz.6j7H3BsH.Qi2\r\nUser-Agent: MERIVOLTA\r\n\r\n");
  ASSERT_TRUE(testsupport::waitUntil([&] { return evtest::readBytes((dir / "udp").string()).find(" cefafdfe\n") != std::string::npos; },
                                     std::chrono::seconds(20)));
  EXPECT_EQ(receiver->GetSession(1)->width.load(), 1920u);  // from the SDP's parameter set
  const std::string log = RtspSession::CommunicationLogOf(1);
  EXPECT_NE(log.find("OPTIONS "), std::string::npos);
  EXPECT_NE(log.find("Session: Xoz.6j7H3BsH.Qi2;timeout=60"), std::string::npos);
  EXPECT_EQ(states->snapshot().front(), std::pair(ReceiverStateConnecting, ReceiverErrorNone));

  HttpServer pages;
  rtsp_pages::subscribe(pages);
  EXPECT_EQ(testsupport::callPage(pages, "GET", "/debug/cam1/rtsp.log").body, RtspSession::CommunicationLogOf(1));
  for (const char* target : {"/debug/cam7/rtsp.log", "/debug/cam99999999999999999999/rtsp.log"})
    EXPECT_EQ(testsupport::callPage(pages, "GET", target).status, 404) << target;
  // The fake camera sends no RTP: no stream buffer.
  const auto buffers = testsupport::callPage(pages, "GET", "/debug/rtsp/buffer/?full=0");
  EXPECT_EQ(buffers.status, 200);
  EXPECT_NE(buffers.body.find("<h1>Packets buffer</h1>\nTotal buffers: 0<br>"), std::string::npos);

  // Disconnect in each state: Connected publishes Disconnected once; a
  // second call changes nothing.
  EXPECT_TRUE(receiver->Disconnect(1));
  EXPECT_TRUE(receiver->Disconnect(1));
  const auto all = states->snapshot();
  EXPECT_EQ(std::count(all.begin(), all.end(), std::pair(ReceiverStateDisconnected, ReceiverErrorNone)), 1);
}

TEST_F(rtsp_control, AnsweredChallengesAuthoriseEveryLaterRequest) {
  const std::string basic = "RTSP/1.0 401 Unauthorized\r\nCSeq: {cseq}\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
  start({{"DESCRIBE", {basic, sdpReply("a=control:*\r\n", "a=control:stream=0\r\n")}}, {"SETUP", {kSetup}}},
        "rtsp://admin:admin@127.0.0.1:{port}/test");
  ASSERT_TRUE(requested("PLAY", 1));
  const std::string r = requests();
  const std::string auth = "Authorization: Basic YWRtaW46YWRtaW4=\r\n";
  EXPECT_EQ(r.find(auth), r.find("CSeq: 3\r\n") + 9);  // the second DESCRIBE
  EXPECT_NE(r.find("CSeq: 4\r\n" + auth), std::string::npos);  // SETUP
  // The session-level control "*" sends PLAY to the aggregate (base) URL.
  EXPECT_NE(r.find("PLAY rtsp://127.0.0.1:" + port + "/test/ RTSP/1.0\r\nCSeq: 5\r\n" + auth), std::string::npos);
}

TEST_F(rtsp_control, SessionsAreKeptAliveWithinTheServersTimeout) {
  std::string setup = kSetup;
  setup.replace(setup.find("timeout=60"), 10, "timeout=2");
  start({{"DESCRIBE", {sdpReply("", "a=control:stream=0\r\n")}}, {"SETUP", {setup}}});
  // One GET_PARAMETER after PLAY, then one a second (half the timeout).
  ASSERT_TRUE(requested("GET_PARAMETER", 3));
  EXPECT_NE(requests().find("GET_PARAMETER rtsp://127.0.0.1:" + port + "/test/stream=0 RTSP/1.0\r\nCSeq: 6\r\n"),
            std::string::npos);
}

TEST_F(rtsp_control, RefusalsPublishTheirErrors) {
  const std::string digest =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: {cseq}\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"0123\"\r\n\r\n";
  start({{"DESCRIBE", {digest}}}, "rtsp://admin:pw@127.0.0.1:{port}/test");
  ASSERT_TRUE(states->waitFor(ReceiverStateConnecting, ReceiverErrorAuthentication));
  const std::string r = requests();
  EXPECT_NE(r.find("Authorization: Digest username=\"admin\", realm=\"r\", nonce=\"0123\", uri=\"" + fullUrl +
                   "\", response=\""),
            std::string::npos);
  EXPECT_EQ(count("DESCRIBE"), 2u);  // the error comes with the second refusal
}

// A server that falls silent after PLAY (no RTP, no replies) is dialled
// again once the watchdog period has passed without a datagram, and again
// after each further period.
TEST_F(rtsp_control, WatchdogReconnectsAServerThatFallsSilent) {
  constexpr int kPeriod = 2;
  start({{"DESCRIBE", {sdpReply("", "a=control:stream=0\r\n")}}, {"SETUP", {kSetup}}, {"GET_PARAMETER", {""}}},
        "rtsp://127.0.0.1:{port}/test", kPeriod);
  ASSERT_TRUE(states->waitFor(ReceiverStateConnected, ReceiverErrorNone));
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(requested("OPTIONS", 2));
  // Whole seconds on the watchdog's clock: at least one second later.
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::seconds(kPeriod - 1));
  ASSERT_TRUE(requested("PLAY", 2));
  ASSERT_TRUE(requested("OPTIONS", 3));
  // Each attempt walks the whole way again on a new connection.
  const auto all = states->snapshot();
  EXPECT_GE(std::count(all.begin(), all.end(), std::pair(ReceiverStateConnected, ReceiverErrorNone)), 2);
  EXPECT_GE(count("DESCRIBE"), 2u);
}

// Disconnect before any SETUP changes nothing: no state, no request, and the
// camera connects normally afterwards.
TEST_F(rtsp_control, DisconnectBeforeSetupIsHarmless) {
  start({{"DESCRIBE", {sdpReply("", "a=control:stream=0\r\n")}}, {"SETUP", {kSetup}}}, "rtsp://127.0.0.1:{port}/test",
        0, false);
  EXPECT_TRUE(receiver->Disconnect(1));
  EXPECT_TRUE(receiver->Disconnect(1));
  EXPECT_TRUE(states->snapshot().empty());
  EXPECT_EQ(receiver->GetSession(1)->rtsp().state(), ReceiverStateDisconnected);
  receiver->Connect(1, fullUrl);
  ASSERT_TRUE(states->waitFor(ReceiverStateConnected, ReceiverErrorNone));
  EXPECT_EQ(count("OPTIONS"), 1u);
  EXPECT_EQ(states->snapshot().front(), std::pair(ReceiverStateConnecting, ReceiverErrorNone));
}

// Descriptions the receiver cannot take are refused before SETUP: the error
// is published, one "[ERR]" line names the camera and the reason however
// often the watchdog dials again, and the camera's page shows it.
struct UnusableDescription {
  const char* name;
  const char* media;
  const char* reason;
};

class rtsp_control_description : public rtsp_control, public ::testing::WithParamInterface<UnusableDescription> {};

TEST_P(rtsp_control_description, IsRefusedBeforeSetup) {
  const UnusableDescription& c = GetParam();
  const std::string describe = "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: application/sdp\r\n"
                               "Content-Length: {len}\r\n\r\nv=0\r\ns=x\r\n" + std::string(c.media) +
                               "a=control:stream=0\r\n";
  ::testing::internal::CaptureStdout();
  start({{"DESCRIBE", {describe}}, {"SETUP", {kSetup}}}, "rtsp://127.0.0.1:{port}/test", 1);
  const bool refused = states->waitFor(ReceiverStateConnecting, ReceiverErrorCodecNotFound);
  const bool retried = requested("DESCRIBE", 3);  // two more attempts after the first refusal
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(retried);
  EXPECT_EQ(count("SETUP"), 0u);
  EXPECT_EQ(testsupport::occurrences(out, "[ERR]"), 1u) << out;
  EXPECT_NE(out.find("[ERR] camera 1: stream refused: " + std::string(c.reason) + "\n"), std::string::npos) << out;
  HttpServer pages;
  campages::subscribe(pages, [](int, unsigned, cv::Mat&) { return false; });
  const std::string page = testsupport::callPage(pages, "GET", "/debug/cam1/").body;
  EXPECT_NE(page.find("stream refused: " + std::string(c.reason) + "\n"), std::string::npos) << page;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, rtsp_control_description,
    ::testing::Values(
        UnusableDescription{"pt200", "m=video 0 RTP/AVP 200\r\na=rtpmap:200 H264/90000\r\n",
                            "payload type 200 is outside 0-127"},
        UnusableDescription{"h265", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n",
                            "no H.264 or JPEG video in the description"}),
    [](const auto& param) { return std::string(param.param.name); });

// A frame over the byte bound is dropped as oversize, counted with the
// camera's dropped frames and named on the buffer page.
TEST_F(rtsp_control, OversizeFramesAreNamedOnTheBufferPage) {
  const std::string rtpPort = std::to_string(testsupport::unusedLoopbackPort());  // the sender's
  std::string setup = kSetup;
  setup.replace(setup.find("{rtp}-"), 6, rtpPort + "-");
  start({{"DESCRIBE", {sdpReply("", "a=control:stream=0\r\n")}}, {"SETUP", {setup}}});
  ASSERT_TRUE(requested("PLAY", 1));
  // One key frame of 20 MiB, then a small one.
  std::vector<std::uint8_t> stream{0, 0, 0, 1, 0x65};
  stream.resize(stream.size() + (20u << 20), 0xAB);
  for (std::uint8_t b : {0, 0, 0, 1, 0x65, 1, 2, 3}) stream.push_back(b);
  const std::string file = rtsptest::writeFile(dir / "big.h264", stream);
  const auto sent = evtest::run("/usr/bin/python3 " + std::string(KOVIRA_SOURCE_DIR) + "/tests/rtsp/rtp_sender.py h264 " +
                                file + " --to 127.0.0.1:8000 --bind " + rtpPort);
  ASSERT_EQ(sent.status, 0) << sent.output;
  HttpServer pages;
  rtsp_pages::subscribe(pages);
  const std::string line = "camid: 1, frames dropped for size (over 16 MiB): 1";
  std::string page;
  EXPECT_TRUE(testsupport::waitUntil([&] {
    page = testsupport::callPage(pages, "GET", "/debug/rtsp/buffer/").body;
    return page.find(line) != std::string::npos;
  }, std::chrono::seconds(20))) << page;
  EXPECT_EQ(kovira::camera(1).dropframes.load(), 1u);
}

using Bytes = std::vector<std::uint8_t>;
// "SPS,PPS" in Base64, as sprop-parameter-sets carries the sets of a key
// frame (each after a four-byte start code).
std::string spropOf(const Bytes& sets) {
  const Bytes start{0, 0, 0, 1};
  const auto pps = std::search(sets.begin() + 4, sets.end(), start.begin(), start.end());
  return Base64Encode(std::string(sets.begin() + 4, pps)) + "," +
         Base64Encode(std::string(pps + std::min<std::ptrdiff_t>(4, sets.end() - pps), sets.end()));
}

// A key frame without parameter sets in front is stored with the camera's
// known sets: its description's after each set-up, until a key frame brings
// its own in band. Three real streams of three picture sizes, each group
// (key frame and two P frames) decoded as delivered.
TEST_F(rtsp_control, KeyFramesWithoutSetsGetTheDescribedOrInBandOnes) {
  const fixture::Stream described = fixture::encode(320, 240, 3, 3), inBand = fixture::encode(176, 144, 6, 3),
                        again = fixture::encode(240, 160, 3, 3);
  const auto unitOf = [](const fixture::Stream& s, std::size_t k) {
    return rtsptest::fourByteStartCodes(std::span(s.bytes).subspan(s.units[k].offset, s.units[k].size));
  };
  const auto setsOf = [&](const fixture::Stream& s) { return H264LeadingParameterSets(unitOf(s, 0)).bytes; };
  // What the camera sends after each set-up: its units, a key frame's sets
  // (x264 writes them first) stripped where marked.
  const auto send = [&](const fixture::Stream& s, std::initializer_list<std::size_t> stripped, Bytes& out) {
    for (std::size_t k = 0; k < s.units.size(); ++k) {
      const Bytes unit = unitOf(s, k);
      const std::size_t sets = std::count(stripped.begin(), stripped.end(), k) ? setsOf(s).size() : 0;
      ASSERT_TRUE(std::equal(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(sets), setsOf(s).begin()));
      out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(sets), unit.end());
    }
  };
  Bytes first, second;
  ASSERT_NO_FATAL_FAILURE(send(described, {0}, first));
  ASSERT_NO_FATAL_FAILURE(send(inBand, {3}, first));  // its first key frame carries sets, the second none
  ASSERT_NO_FATAL_FAILURE(send(again, {0}, second));

  struct Group {
    const char* what;
    const fixture::Stream& stream;  // whose sets and size it must come with
  };
  const Group expected[] = {
      {"sets of the description", described},
      {"sets in band", inBand},
      {"the sets last seen in band, not the description's", inBand},
      {"sets of the new set-up's description", again},
  };

  std::mutex mutex;
  std::condition_variable grew;
  std::vector<std::pair<FrameType, Bytes>> frames;
  const std::string rtpPort = std::to_string(testsupport::unusedLoopbackPort());  // the sender's
  std::string setup = kSetup;
  setup.replace(setup.find("{rtp}-"), 6, rtpPort + "-");
  start({{"DESCRIBE", {sdpReply("", "a=control:stream=0\r\n", spropOf(setsOf(described))),
                       sdpReply("", "a=control:stream=0\r\n", spropOf(setsOf(again)))}},
         {"SETUP", {setup}}});
  receiver->SubscribeFrames(60, 1, [&](unsigned, FrameType type, unsigned, unsigned, unsigned, double,
                                       unsigned char* data, unsigned size) {
    std::lock_guard lock(mutex);
    frames.emplace_back(type, Bytes(data, data + size));
    grew.notify_all();
  });
  // Before the frames and their mutex go, however the test ends.
  struct Leave {
    RtspNetworkReceiver* receiver;
    ~Leave() { receiver->UnsubscribeFrames(60, 1); }
  } leave{receiver};
  const auto delivered = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return grew.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
  };
  // The datagrams sent, 0 when sending failed. Sequence numbers and
  // timestamps run on across both sends.
  const auto sendFile = [&](const Bytes& stream, const char* name, int seq, int ts) {
    const auto sent = evtest::run("/usr/bin/python3 " + std::string(KOVIRA_SOURCE_DIR) + "/tests/rtsp/rtp_sender.py h264 " +
                                  rtsptest::writeFile(dir / name, stream) + " --to 127.0.0.1:8000 --bind " + rtpPort +
                                  " --seq " + std::to_string(seq) + " --ts " + std::to_string(ts));
    EXPECT_EQ(sent.status, 0) << sent.output;
    const std::size_t at = sent.output.rfind("sent ");
    return sent.status == 0 && at != std::string::npos ? std::stoi(sent.output.substr(at + 5)) : 0;
  };
  ASSERT_TRUE(requested("PLAY", 1));
  const int packets = sendFile(first, "first.h264", 1000, 0);
  ASSERT_GT(packets, 0);
  ASSERT_TRUE(delivered(9));
  receiver->Connect(1, fullUrl);
  ASSERT_TRUE(requested("PLAY", 2));
  ASSERT_GT(sendFile(second, "second.h264", 1000 + packets, 9 * 3600), 0);
  ASSERT_TRUE(delivered(12));

  std::lock_guard lock(mutex);
  std::size_t group = 0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (frames[k].first != FRAME_I) continue;
    ASSERT_LT(group, std::size(expected));
    const Group& g = expected[group++];
    EXPECT_EQ(H264LeadingParameterSets(frames[k].second).bytes, setsOf(g.stream)) << g.what;
    Bytes bytes;
    for (std::size_t j = k; j < frames.size() && (j == k || frames[j].first != FRAME_I); ++j)
      bytes.insert(bytes.end(), frames[j].second.begin(), frames[j].second.end());
    const auto pictures = fixture::referenceDecode(bytes, false);
    ASSERT_EQ(pictures.size(), 3u) << g.what;
    EXPECT_EQ(pictures[0].width, g.stream.width) << g.what;
  }
  EXPECT_EQ(group, std::size(expected));
}

struct Refusal {
  const char* name;
  nlohmann::json script;
  std::vector<std::pair<ReceiverState, ReceiverError>> expected;
};

class rtsp_control_refusal : public rtsp_control, public ::testing::WithParamInterface<int> {};

TEST_P(rtsp_control_refusal, PublishesTheStepsAndTheError) {
  const Refusal cases[] = {
      {"404 to OPTIONS",
       {{"OPTIONS", {"RTSP/1.0 404 Not Found\r\nCSeq: {cseq}\r\n\r\n"}}},
       {{ReceiverStateConnecting, ReceiverErrorNone}, {ReceiverStateConnecting, ReceiverErrorResponseNotOk}}},
      {"no server port",
       {{"DESCRIBE", {sdpReply("", "a=control:stream=0\r\n")}},
        {"SETUP", {"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 1\r\nTransport: RTP/AVP;unicast\r\n\r\n"}}},
       {{ReceiverStateConnecting, ReceiverErrorNone}, {ReceiverStateConnected, ReceiverErrorNone},
        {ReceiverStateConnecting, ReceiverErrorRtpServerPortNotFound}}},
      {"no video",
       {{"DESCRIBE", {"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Length: {len}\r\n\r\nv=0\r\nm=audio 0 RTP/AVP 0\r\n"}}},
       {{ReceiverStateConnecting, ReceiverErrorNone}, {ReceiverStateConnecting, ReceiverErrorCodecNotFound}}},
      {"split replies",
       {{"OPTIONS", {nlohmann::json::array({"RTSP/1.0 200", " OK\r\nCSeq: {cseq}\r\n", "\r\n"})}},
        {"DESCRIBE", {sdpReply("", "a=control:stream=0\r\n")}},
        {"SETUP", {kSetup}}},
       {{ReceiverStateConnecting, ReceiverErrorNone}, {ReceiverStateConnected, ReceiverErrorNone}}},
  };
  const Refusal& c = cases[GetParam()];
  start(c.script);
  ASSERT_TRUE(states->waitFor(c.expected.back().first, c.expected.back().second)) << c.name;
  EXPECT_EQ(states->snapshot(), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, rtsp_control_refusal, ::testing::Range(0, 4));

}  // namespace
