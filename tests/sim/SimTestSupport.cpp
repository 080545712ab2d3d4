#include "tests/sim/SimTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

std::vector<uint8_t> RequestFrame(int32_t ReceiverNAD, uint8_t Command,
                                  const std::vector<uint8_t>& Data, uint16_t PasswordCRC) {
  std::vector<uint8_t> buf(QLinkFrameBufSize + Data.size());
  std::copy(Data.begin(), Data.end(), buf.begin());
  uint16_t len = static_cast<uint16_t>(Data.size());
  if (!BuildFrame(1, ReceiverNAD, Command, kRequest, kCommandMessage, buf.data(), len, PasswordCRC))
    throw std::length_error("request too long");
  buf.resize(len);
  return buf;
}

std::optional<Answer> ParseAnswer(const std::vector<uint8_t>& Bytes) {
  QLinkFrame frame;
  if (ParseQLinkFrame(Bytes, frame) != FrameScan::kFrame) return std::nullopt;
  Answer a;
  a.SenderNAD = frame.sender_nad;
  a.ReceiverNAD = frame.receiver_nad;
  a.Direction = frame.direction;
  a.MsgType = frame.msg_type;
  a.Data.assign(frame.data.begin(), frame.data.end());
  return a;
}

uint32_t GetLE(const std::vector<uint8_t>& Z, size_t At, int Width) {
  uint32_t v = 0;
  for (int i = Width - 1; i >= 0; --i) v = (v << 8) | Z.at(At + static_cast<size_t>(i));
  return v;
}

std::vector<ReadEntry> ReadZip(const std::vector<uint8_t>& Z) {
  std::vector<ReadEntry> out;
  const size_t end = Z.size() - 22;
  EXPECT_EQ(GetLE(Z, end, 4), 0x06054B50u);
  const uint32_t count = GetLE(Z, end + 10, 2);
  EXPECT_EQ(GetLE(Z, end + 8, 2), count);
  const uint32_t cdSize = GetLE(Z, end + 12, 4);
  size_t cd = GetLE(Z, end + 16, 4);
  EXPECT_EQ(cd + cdSize, end);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(GetLE(Z, cd, 4), 0x02014B50u);
    const uint32_t nameLen = GetLE(Z, cd + 28, 2);
    const size_t local = GetLE(Z, cd + 42, 4);
    EXPECT_EQ(GetLE(Z, local, 4), 0x04034B50u);
    // Local and central headers agree on method, date, CRC, sizes and name.
    for (size_t f = 0; f < 22; ++f) EXPECT_EQ(Z.at(local + 6 + f), Z.at(cd + 8 + f)) << f;
    EXPECT_EQ(GetLE(Z, local + 8, 2), 8u);  // deflate
    ReadEntry e;
    e.Name.assign(Z.begin() + static_cast<long>(cd) + 46,
                  Z.begin() + static_cast<long>(cd + 46 + nameLen));
    e.StoredCrc = GetLE(Z, local + 14, 4);
    e.DosDateTime = GetLE(Z, local + 12, 2) << 16 | GetLE(Z, local + 10, 2);
    const uint32_t csize = GetLE(Z, local + 18, 4), usize = GetLE(Z, local + 22, 4);
    const size_t data = local + 30 + GetLE(Z, local + 26, 2) + GetLE(Z, local + 28, 2);
    e.Data.resize(usize);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = const_cast<Bytef*>(Z.data() + data);
    zs.avail_in = csize;
    zs.next_out = reinterpret_cast<Bytef*>(e.Data.data());
    zs.avail_out = usize;
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.total_out, usize);
    inflateEnd(&zs);
    out.push_back(e);
    cd += 46 + nameLen;
  }
  return out;
}

std::vector<uint8_t> LE16(std::initializer_list<uint16_t> Values) {
  std::vector<uint8_t> b;
  for (uint16_t v : Values) {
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
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("loopback client socket");
  port_ = ntohs(a.sin_port);
}

LoopbackClient::~LoopbackClient() {
  close(socket_);
}

void LoopbackClient::Send(uint16_t Port, const std::vector<uint8_t>& Bytes) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  sendto(socket_, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::vector<uint8_t>> LoopbackClient::Receive(int TimeoutMs) const {
  pollfd p{socket_, POLLIN, 0};
  if (poll(&p, 1, TimeoutMs) != 1) return std::nullopt;
  std::vector<uint8_t> b(4096);
  const ssize_t n = recv(socket_, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

SimFixture::SimFixture() : sim_("127.0.0.1", 0) {}

void SimFixture::SetUp() {
  controller_ = &sim_.AddController({.NAD = NAD, .AlcText = kTestAlcText});
  sim_.Start();
}

void SimFixture::Send(int32_t ToNAD, uint8_t Command, const std::vector<uint8_t>& Data,
                      uint16_t PasswordCRC) {
  client_.Send(sim_.Port(), RequestFrame(ToNAD, Command, Data, PasswordCRC));
}

Answer SimFixture::ReceiveAnswer() {
  auto bytes = client_.Receive(AnswerTimeoutMs);
  if (!bytes) {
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

Answer SimFixture::Exchange(uint8_t Command, const std::vector<uint8_t>& Data, uint16_t PasswordCRC,
                            int32_t ToNAD) {
  Send(ToNAD, Command, Data, PasswordCRC);
  return ReceiveAnswer();
}

void SimFixture::ExpectNothingBeforePing(uint64_t CountedRequests) {
  ASSERT_TRUE(controller_->WaitForRequests(CountedRequests, AnswerTimeoutMs));
  controller_->ClearFaults();
  controller_->ClearAnswerOverrides();
  Send(NAD, kPing);
  auto bytes = client_.Receive(AnswerTimeoutMs);
  ASSERT_TRUE(bytes) << "the ping was not answered";
  auto a = ParseAnswer(*bytes);
  ASSERT_TRUE(a) << BytesToHexStr(bytes->data(), bytes->size());
  EXPECT_EQ(a->Direction, kAcknowledge);
  EXPECT_TRUE(a->Data.empty()) << "an answer to an earlier request came first";
}

std::vector<uint8_t> SimFixture::ReadCodeBytes(uint32_t Address, uint32_t Size, int32_t ToNAD) {
  std::vector<uint8_t> out;
  for (uint32_t seg = Address >> 8; seg <= (Address + Size - 1) >> 8; ++seg) {
    const Answer a = Exchange(kReadCode, LE16({static_cast<uint16_t>(seg), 256}), 0, ToNAD);
    EXPECT_EQ(a.Direction, kAcknowledge);
    if (a.Data.size() != 256) {
      ADD_FAILURE() << "segment " << seg << ": " << a.Data.size() << " bytes";
      return {};
    }
    out.insert(out.end(), a.Data.begin(), a.Data.end());
  }
  const auto from = out.begin() + (Address & 0xFF);
  return std::vector<uint8_t>(from, from + Size);
}
