/*
 * Plays the client in the simulator tests, over real UDP sockets on loopback. RequestFrame and
 * ParseAnswer convert between fields and datagram bytes, LoopbackClient moves those bytes, and
 * SimFixture joins the two: Exchange sends one request and waits for one answer, and ReadCodeBytes
 * repeats that for each segment. Nothing matches an answer to its request, so a test must collect
 * its answers in step with what it sends. ReadZip stands apart and checks an archive held in
 * memory.
 */
#include "tests/sim/SimTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

std::vector<uint8_t> RequestFrame(int32_t receiver_nad, uint8_t command,
                                  const std::vector<uint8_t>& data, uint16_t password_crc) {
  // BuildFrame works in place: the data sits at the start of a buffer with room for the framing,
  // and len goes in as the data size and comes out as the frame size used for the final resize.
  std::vector<uint8_t> buf(kQLinkFrameBufSize + data.size());
  std::copy(data.begin(), data.end(), buf.begin());
  uint16_t len = static_cast<uint16_t>(data.size());
  if (!BuildFrame(1, receiver_nad, command, kRequest, kCommandMessage, buf.data(), len,
                  password_crc))
    throw std::length_error("request too long");
  buf.resize(len);
  return buf;
}

std::optional<Answer> ParseAnswer(const std::vector<uint8_t>& bytes) {
  QLinkFrame frame;
  if (ParseQLinkFrame(bytes, frame) != FrameScan::kFrame) return std::nullopt;
  Answer a;
  a.sender_nad = frame.sender_nad;
  a.receiver_nad = frame.receiver_nad;
  a.direction = frame.direction;
  a.msg_type = frame.msg_type;
  a.data.assign(frame.data.begin(), frame.data.end());
  return a;
}

uint32_t GetLE(const std::vector<uint8_t>& z, size_t at, int width) {
  uint32_t v = 0;
  // Goes from the highest byte down: 0x34 0x12 with width 2 gives 0x12, then 0x1234. Width may be
  // at most 4 to fit the result, and reading past the end throws std::out_of_range.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | z.at(at + static_cast<size_t>(i));
  return v;
}

std::vector<ReadEntry> ReadZip(const std::vector<uint8_t>& z) {
  std::vector<ReadEntry> out;
  // An end record without a comment is exactly 22 bytes, so the archive must be at least that long
  // and carry no comment.
  const size_t end = z.size() - 22;
  EXPECT_EQ(GetLE(z, end, 4), 0x06054B50u);
  const uint32_t count = GetLE(z, end + 10, 2);
  EXPECT_EQ(GetLE(z, end + 8, 2), count);
  const uint32_t cd_size = GetLE(z, end + 12, 4);
  size_t cd = GetLE(z, end + 16, 4);
  // The central directory must run right up to the end record, with no gap.
  EXPECT_EQ(cd + cd_size, end);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(GetLE(z, cd, 4), 0x02014B50u);
    const uint32_t name_len = GetLE(z, cd + 28, 2);
    const size_t local = GetLE(z, cd + 42, 4);
    EXPECT_EQ(GetLE(z, local, 4), 0x04034B50u);
    // Local and central headers agree on method, date, CRC, sizes and name.
    for (size_t f = 0; f < 22; ++f) EXPECT_EQ(z.at(local + 6 + f), z.at(cd + 8 + f)) << f;
    EXPECT_EQ(GetLE(z, local + 8, 2), 8u);  // deflate
    ReadEntry e;
    e.name.assign(z.begin() + static_cast<long>(cd) + 46,
                  z.begin() + static_cast<long>(cd + 46 + name_len));
    e.stored_crc = GetLE(z, local + 14, 4);
    e.dos_date_time = GetLE(z, local + 12, 2) << 16 | GetLE(z, local + 10, 2);
    const uint32_t csize = GetLE(z, local + 18, 4), usize = GetLE(z, local + 22, 4);
    // The data starts after the 30 fixed bytes, the name and the extra field, with both lengths
    // taken from the local header.
    const size_t data = local + 30 + GetLE(z, local + 26, 2) + GetLE(z, local + 28, 2);
    e.data.resize(usize);
    z_stream zs{};
    // Negative window bits select raw deflate, since ZIP entries have no zlib header or trailer.
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = const_cast<Bytef*>(z.data() + data);
    zs.avail_in = csize;
    zs.next_out = reinterpret_cast<Bytef*>(e.data.data());
    zs.avail_out = usize;
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.total_out, usize);
    inflateEnd(&zs);
    out.push_back(e);
    // Only the name is stepped over, so a central header with an extra field or comment would make
    // the next signature check fail.
    cd += 46 + name_len;
  }
  return out;
}

std::vector<uint8_t> LE16(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> b;
  for (uint16_t v : values) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  return b;
}

LoopbackClient::LoopbackClient() {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is zero, so bind picks a free one. getsockname must follow it to write
  // the chosen port back.
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("loopback client socket");
  port_ = ntohs(a.sin_port);
}

LoopbackClient::~LoopbackClient() {
  close(socket_);
}

void LoopbackClient::Send(uint16_t port, const std::vector<uint8_t>& bytes) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::vector<uint8_t>> LoopbackClient::Receive(int timeout_ms) const {
  pollfd p{socket_, POLLIN, 0};
  // Timeout and poll error both end as nullopt. An empty datagram is still a datagram and gives an
  // empty vector, and one longer than 4096 bytes is cut.
  if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  std::vector<uint8_t> b(4096);
  const ssize_t n = recv(socket_, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

SimFixture::SimFixture() : sim_("127.0.0.1", 0) {}

void SimFixture::SetUp() {
  // The controller is added before Start, so it is already hosted when the first request can
  // arrive.
  controller_ = &sim_.AddController({.nad = kNad, .alc_text = kTestAlcText});
  sim_.Start();
}

void SimFixture::Send(int32_t to_nad, uint8_t command, const std::vector<uint8_t>& data,
                      uint16_t password_crc) {
  client_.Send(sim_.Port(), RequestFrame(to_nad, command, data, password_crc));
}

Answer SimFixture::ReceiveAnswer() {
  auto bytes = client_.Receive(kAnswerTimeoutMs);
  if (!bytes) {
    // The ASSERT macros cannot be used in a function that returns a value. The test goes on with
    // an empty Answer, whose direction is kRequest, so a later check for kAcknowledge fails too.
    ADD_FAILURE() << "no answer";
    return {};
  }
  auto a = ParseAnswer(*bytes);
  if (!a) {
    ADD_FAILURE() << "no answer frame: " << BytesToHexStr(bytes->data(), bytes->size());
    return {};
  }
  return *a;
}

Answer SimFixture::Exchange(uint8_t command, const std::vector<uint8_t>& data,
                            uint16_t password_crc, int32_t to_nad) {
  Send(to_nad, command, data, password_crc);
  return ReceiveAnswer();
}

void SimFixture::ExpectNothingBeforePing(uint64_t counted_requests) {
  // The wait must come before the faults are cleared, or a request still queued would be answered
  // normally. The controller must have no password, because a ping answer then carries data.
  ASSERT_TRUE(controller_->WaitForRequests(counted_requests, kAnswerTimeoutMs));
  controller_->ClearFaults();
  controller_->ClearAnswerOverrides();
  Send(kNad, kPing);
  auto bytes = client_.Receive(kAnswerTimeoutMs);
  ASSERT_TRUE(bytes) << "the ping was not answered";
  auto a = ParseAnswer(*bytes);
  ASSERT_TRUE(a) << BytesToHexStr(bytes->data(), bytes->size());
  EXPECT_EQ(a->direction, kAcknowledge);
  EXPECT_TRUE(a->data.empty()) << "an answer to an earlier request came first";
}

std::vector<uint8_t> SimFixture::ReadCodeBytes(uint32_t address, uint32_t size, int32_t to_nad) {
  std::vector<uint8_t> out;
  // Address 0x1FE with size 4 ends at 0x201, so segments 1 and 2 are read and the result is cut
  // from offset 0xFE. Size must be at least 1, and the segment number must fit 16 bits.
  for (uint32_t seg = address >> 8; seg <= (address + size - 1) >> 8; ++seg) {
    const Answer a = Exchange(kReadCode, LE16({static_cast<uint16_t>(seg), 256}), 0, to_nad);
    EXPECT_EQ(a.direction, kAcknowledge);
    if (a.data.size() != 256) {
      ADD_FAILURE() << "segment " << seg << ": " << a.data.size() << " bytes";
      return {};
    }
    out.insert(out.end(), a.data.begin(), a.data.end());
  }
  const auto from = out.begin() + (address & 0xFF);
  return std::vector<uint8_t>(from, from + size);
}
