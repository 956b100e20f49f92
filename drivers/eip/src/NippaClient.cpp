/*
 * Runs an EtherNet/IP session over TCP and the cyclic data exchange over UDP that is opened
 * through it. RegisterSession comes first, then ForwardOpen, which negotiates the connection and
 * starts one thread that sends the output image and one that receives the input image. Requests go
 * through sendRRData and transact, and replies through checkServiceReply before their fields are
 * read. ImageMutex guards both images, which callers reach while the threads run. ForwardClose
 * ends the exchange with a message to the module, Stop without one, and both join the threads in
 * endExchange.
 */
#include "eip/NippaClient.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>
#include <random>

namespace Ostra::Net::Nippa {

namespace {

constexpr uint8_t kForwardOpenService = 0x54;
constexpr uint8_t kForwardCloseService = 0x4E;
constexpr uint16_t kOutputSocketItem = 0x8000;  // O->T socket address
constexpr uint16_t kInputSocketItem = 0x8001;   // T->O socket address
constexpr uint16_t kOriginatorVendor = 0x00BB;
constexpr uint32_t kOriginatorSerial = 1;

uint32_t randomValue()
{
    std::random_device device;
    return device();
}

// Writes the low size bytes of value, lowest first: 0x00BB with size 2 becomes BB 00. Higher bytes
// are dropped.
void appendLE(Bytes& bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

// Bytes that the connection size counts on top of the data: 2 for the sequence count and 4 more
// for the 32-bit header. connectionParameters adds them to the configured length.
unsigned headerSize(RealTimeFormat format)
{
    switch (format) {
    case RealTimeFormat::Header32Bit:
        return 6;
    case RealTimeFormat::Heartbeat:
        return 0;
    default:
        return 2;
    }
}

NippaClient::~NippaClient()
{
    // A std::thread that is still joinable when destroyed ends the program, and both threads use
    // this object, so they are joined here. No close request or session message is sent.
    endExchange();
}

// Returns the current handle without connecting when a session exists, even if another address is
// given. A missing, short or refused reply leaves the handle at 0 and returns 0.
unsigned int NippaClient::RegisterSession(unsigned int address, unsigned short port)
{
    if (SessionHandle != 0)
        return SessionHandle;
    Encapsulation request;
    request.setCommand(Encapsulation::RegisterSession);
    request.setLength(4);
    request.setSessionHandle(0);
    request.commandSpecificData = {0x01, 0x00, 0x00, 0x00};
    // Kept for later: the overload without arguments, openExchange and sendUDP all use this
    // address.
    IPAddress = Encapsulation::CIPIdentityItem::getIPAddress(address);
    TcpConnection.reset();
    TcpConnection = std::make_unique<TcpClient>(IPAddress, port, interruption_);
    const Bytes reply = transact(request.toBytes());
    // The reply must hold the 24-byte header and 4 data bytes. Its status is at offset 8 and the
    // new handle at offset 4.
    SessionHandle = reply.size() >= 28 && getLE(reply, 8, 4) == 0 ? getLE(reply, 4, 4) : 0;
    return SessionHandle;
}

unsigned int NippaClient::RegisterSession(const std::string& address, unsigned short port)
{
    const std::vector<std::string> parts = StringHelper::split(address, '.');
    if (parts.size() < 4)
        throw std::invalid_argument("not a dotted IPv4 address: " + address);
    unsigned int value = 0;
    for (int i = 0; i < 4; ++i)
        value += static_cast<unsigned int>(std::stoul(parts[i])) << (8 * (3 - i));
    return RegisterSession(value, port);
}

unsigned int NippaClient::RegisterSession()
{
    return RegisterSession(IPAddress, TCPPort);
}

unsigned int NippaClient::RegisterSession(const std::string& address)
{
    return RegisterSession(address, TCPPort);
}

void NippaClient::UnRegisterSession(std::chrono::milliseconds limit)
{
    // A connection already closed (a failed exchange closed it) took the
    // session with it: there is nobody left to tell.
    if (!TcpConnection || !TcpConnection->socket.is_open()) {
        SessionHandle = 0;
        return;
    }
    Encapsulation request;
    request.setCommand(Encapsulation::UnRegisterSession);
    request.setLength(0);
    request.setSessionHandle(SessionHandle);
    const Bytes bytes = request.toBytes();
    // This command has no reply in the protocol, so it is written directly instead of through
    // transact, which would wait for one.
    TcpConnection->do_write(bytes.data(), bytes.size(), std::chrono::steady_clock::now() + limit);
    TcpConnection->close();
    // With the handle at 0, the next RegisterSession opens a new connection instead of returning
    // the old handle.
    SessionHandle = 0;
}

// Sends one request and returns the reply that belongs to it, or an empty vector on failure. One
// deadline covers the write and all the reads, so skipped replies do not extend the wait.
Bytes NippaClient::transact(Bytes request, std::chrono::milliseconds limit)
{
    if (!TcpConnection)
        return {};
    // A fresh sender context for each request lets the loop below tell its reply from a late
    // answer to an earlier request that timed out.
    putLE(request, 12, ++LastSenderContext, 8);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (TcpConnection->do_write(request.data(), request.size(), deadline) != request.size()) {
        // What went out of it (if anything) would be read as the start of
        // the next request: the connection is of no further use.
        TcpConnection->close();
        return {};
    }
    const uint32_t command = getLE(request, 0, 2);
    for (;;) {
        Bytes reply(24, 0);
        const std::size_t header = TcpConnection->read_exact(reply.data(), reply.size(), deadline);
        if (header == reply.size()) {
            // The length field counts only what follows the header, so a length of 4 makes a
            // message of 28 bytes.
            reply.resize(24 + getLE(reply, 2, 2));
            if (TcpConnection->read_exact(reply.data() + 24, reply.size() - 24, deadline) == reply.size() - 24) {
                // The handle is not compared for RegisterSession, because that request carries 0
                // and its reply brings the new handle. A complete message that does not match is
                // dropped and the next one is read.
                const bool matches = getLE(reply, 0, 2) == command &&
                                     std::equal(reply.begin() + 12, reply.begin() + 20, request.begin() + 12) &&
                                     (command == Encapsulation::RegisterSession ||
                                      getLE(reply, 4, 4) == getLE(request, 4, 4));
                if (matches)
                    return reply;
                continue;
            }
        }
        // Part of a message is lost with the stream's framing: the
        // connection is of no further use.
        if (header != 0)
            TcpConnection->close();
        // If not a single byte arrived, the framing is intact and the connection stays open; a
        // late reply is then skipped by its context in the next call.
        return {};
    }
}

// Ensures that offsets 40 to 43 exist and that the data item lies inside the reply, so callers can
// read the status at 42 and the additional word count at 43. The size test must come first, as it
// guards the reads after it. A reply repeats the service with the top bit set: 0x0E is answered by
// 0x8E. The general status is left to the caller.
void NippaClient::checkServiceReply(const Bytes& reply, uint8_t service)
{
    const bool answer = reply.size() >= 44 && getLE(reply, 8, 4) == 0 && getLE(reply, 38, 2) >= 4 &&
                        40 + getLE(reply, 38, 2) <= reply.size() && reply[40] == (service | 0x80);
    if (!answer)
        throw NoReplyException(GeneralStatusCodes::GetStatusCode(0x22));
}

unsigned NippaClient::connectionParameters(uint16_t length, RealTimeFormat format, bool variable, Priority priority,
                                           ConnectionType type, bool redundant) const
{
    // The low 9 bits hold the size including the header bytes: length 22 with a 2-byte header
    // gives 24. Sizes above 511 lose their high bits here.
    return ((length + headerSize(format)) & 0x1FF) | (variable ? 1u << 9 : 0) |
           ((static_cast<unsigned>(priority) & 3) << 10) | ((static_cast<unsigned>(type) & 3) << 13) |
           (redundant ? 1u << 15 : 0);
}

Bytes NippaClient::sendRRData(const Bytes& cip, uint16_t timeout) const
{
    Encapsulation::CommonPacketFormat packet;
    packet.dataLength = static_cast<uint16_t>(cip.size());
    packet.data = cip;
    const Bytes items = packet.toBytes();
    Encapsulation header;
    header.setCommand(Encapsulation::SendRRData);
    // The length covers the 6 command-specific bytes and the items, but not the 24-byte header.
    // The sender context is filled in later by transact.
    header.setLength(static_cast<unsigned short>(6 + items.size()));
    header.setSessionHandle(SessionHandle);
    header.commandSpecificData = {0, 0, 0, 0, static_cast<unsigned char>(timeout & 0xFF),
                                  static_cast<unsigned char>(timeout >> 8)};
    Bytes message = header.toBytes();
    message.insert(message.end(), items.begin(), items.end());
    return message;
}

Bytes NippaClient::forwardOpenRequest() const
{
    Bytes cip{0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0xF0};
    appendLE(cip, ConnectionID_O_T, 4);
    appendLE(cip, ConnectionID_T_O, 4);
    appendLE(cip, ConnectionSerialNumber, 2);
    appendLE(cip, kOriginatorVendor, 2);
    appendLE(cip, kOriginatorSerial, 4);
    cip.insert(cip.end(), {0x02, 0x00, 0x00, 0x00});
    appendLE(cip, RequestedPacketRate_O_T, 4);
    appendLE(cip, connectionParameters(O_T_Length, O_T_RealTimeFormat, O_T_VariableLength, O_T_Priority,
                                       O_T_ConnectionType, O_T_OwnerRedundant),
             2);
    appendLE(cip, RequestedPacketRate_T_O, 4);
    appendLE(cip, connectionParameters(T_O_Length, T_O_RealTimeFormat, T_O_VariableLength, T_O_Priority,
                                       T_O_ConnectionType, T_O_OwnerRedundant),
             2);
    const bool a = O_T_ConnectionType != ConnectionType::Null;
    const bool b = T_O_ConnectionType != ConnectionType::Null;
    cip.push_back(0x01);
    // The path size is in words: 5 for the electronic key, 2 for the assembly class and
    // configuration instance, and 1 for each direction that is not Null. With both directions in
    // use it is 9. It must change with the segments below.
    cip.push_back(static_cast<unsigned char>(7 + a + b));
    cip.push_back(Key.segmentType);
    cip.push_back(Key.keyFormat);
    appendLE(cip, Key.vendorID, 2);
    appendLE(cip, Key.deviceType, 2);
    appendLE(cip, Key.productCode, 2);
    cip.push_back(Key.majorRevision);
    cip.push_back(Key.minorRevision);
    cip.insert(cip.end(), {0x20, AssemblyObjectClass, 0x24, ConfigurationInstanceID});
    if (a)
        cip.insert(cip.end(), {0x2C, O_T_InstanceID});
    if (b)
        cip.insert(cip.end(), {0x2C, T_O_InstanceID});
    return sendRRData(cip, 0x0400);
}

Bytes NippaClient::forwardCloseRequest() const
{
    const bool a = O_T_ConnectionType != ConnectionType::Null;
    const bool b = T_O_ConnectionType != ConnectionType::Null;
    Bytes cip{0x4E, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0xF0};
    // Serial number, vendor and originator serial together name the connection to close, so they
    // must equal what forwardOpenRequest sent.
    appendLE(cip, ConnectionSerialNumber, 2);
    appendLE(cip, kOriginatorVendor, 2);
    appendLE(cip, kOriginatorSerial, 4);
    cip.push_back(static_cast<unsigned char>(2 + a + b));
    cip.push_back(0x00);
    cip.insert(cip.end(), {0x20, AssemblyObjectClass, 0x24, 0x40});
    if (a)
        cip.insert(cip.end(), {0x2C, O_T_InstanceID});
    if (b)
        cip.insert(cip.end(), {0x2C, T_O_InstanceID});
    return sendRRData(cip, 0);
}

// Needs a registered session, since it does not open one itself. It throws NoReplyException when
// no usable answer came and CIPException when the module refused; the threads start only after a
// success.
void NippaClient::ForwardOpen()
{
    // The old threads must be joined before the IDs change and openExchange replaces the socket.
    // endExchange also sets StopReceive, so the flag can be cleared only after it.
    endExchange();
    StopReceive = false;
    ConnectionID_O_T = randomValue() % 0x0FFFFFFF;
    ConnectionID_T_O = randomValue() % 0x0FFFFFFF + 1;
    ConnectionSerialNumber = static_cast<uint16_t>(randomValue() % 0xFFFF + 2);
    const Bytes reply = transact(forwardOpenRequest());
    checkServiceReply(reply, kForwardOpenService);
    const unsigned status = reply[42];
    // Status 1 with additional words carries an extended status at offset 44, which needs a reply
    // of at least 46 bytes.
    if (status == 1 && reply[43] != 0) {
        if (reply.size() < 46)
            throw NoReplyException(GeneralStatusCodes::GetStatusCode(0x22));
        const unsigned word = getLE(reply, 44, 2);
        const std::string text = "Connection failure, General Status Code: " + std::to_string(status) +
                                 " Additional Status Code: " + std::to_string(word) + " " +
                                 ObjectLibrary::ConnectionManagerObject::GetExtendedStatus(word);
        throw CIPException(text);
    }
    if (status == 1)
        throw CIPException("Connection failure, General Status Code: 1");
    if (status != 0)
        throw CIPException(GeneralStatusCodes::GetStatusCode(static_cast<unsigned char>(status)));
    // A success without both connection IDs cannot carry a connection.
    if (reply.size() < 52)
        throw NoReplyException(GeneralStatusCodes::GetStatusCode(0x22));
    // Must precede openExchange, because the sender thread copies the destination port when it
    // starts and the group is joined there.
    readForwardOpenReply(reply);
    openExchange();
}

void NippaClient::readForwardOpenReply(const Bytes& reply)
{
    ConnectionID_O_T = getLE(reply, 44, 4);
    ConnectionID_T_O = getLE(reply, 48, 4);
    std::optional<uint16_t> outputPort;
    std::optional<uint16_t> inputPort;
    const unsigned count = getLE(reply, 30, 2);
    // The first two items, address and data, end at 40 plus the data item's length. Socket address
    // items can follow, hence the count from 2. An item that runs past the reply ends the loop.
    std::size_t at = 40 + getLE(reply, 38, 2);
    for (unsigned item = 2; item < count && at + 4 <= reply.size(); ++item) {
        const unsigned type = getLE(reply, at, 2);
        const std::size_t length = getLE(reply, at + 2, 2);
        if (at + 4 + length > reply.size())
            break;
        if ((type == kOutputSocketItem || type == kInputSocketItem) && length == 16) {
            // Socket addresses are in network order, unlike the rest of the message: bytes 08 AE
            // give port 2222.
            const uint16_t port = static_cast<uint16_t>(reply[at + 6] << 8 | reply[at + 7]);
            if (type == kOutputSocketItem) {
                outputPort = port;
            } else {
                inputPort = port;
                if (T_O_ConnectionType == ConnectionType::Multicast)
                    MulticastAddress = getLE(reply, at + 8, 4);
            }
        }
        at += 4 + length;
    }
    // Modules that name their O->T port in the T->O item keep being served.
    DestinationUDPPort = outputPort.value_or(inputPort.value_or(TargetUDPPort));
}

void NippaClient::openExchange()
{
    const asio::ip::udp::endpoint peer(asio::ip::make_address(IPAddress), OriginatorUDPPort);
    UdpConnection.reset();
    UdpConnection = std::make_unique<UdpClient>(OriginatorUDPPort);
    if (MulticastAddress != 0) {
        // The four bytes as received are the group in network order.
        asio::ip::address_v4::bytes_type group;
        for (int i = 0; i < 4; ++i)
            group[i] = static_cast<unsigned char>(MulticastAddress >> (8 * i));
        UdpConnection->socket.set_option(asio::ip::multicast::join_group(asio::ip::address_v4(group)));
    }
    StopSend = false;
    // DestinationUDPPort and ConnectionID_O_T must be final by now, as the thread uses them from
    // its first datagram.
    SenderThread = std::thread(&NippaClient::sendUDP, this);
    std::error_code error;
    if (!UdpConnection->socket.is_open())
        UdpConnection->socket.open(asio::ip::udp::v4(), error);
    // Connecting a UDP socket sends nothing; it limits reception to datagrams from this address
    // and port.
    if (!error)
        UdpConnection->socket.connect(peer, error);
    if (error)
        std::cout << "UDP Socket bind error " << std::endl;
    UdpConnection->receive_callback = [this](std::vector<unsigned char> datagram) {
        return ReceiveCallbackClass1(std::move(datagram));
    };
    UdpConnection->timeout_callback = [this] { messsage_timeout_event(); };
    // Twice the packet interval in milliseconds plus a margin of 10: 100000 microseconds give (100
    // + 10) * 2 = 220.
    UdpConnection->timeout = (RequestedPacketRate_T_O / 1000 + 10) * 2;
    UdpConnection->Receive();
    UdpClient* udp = UdpConnection.get();
    if (udp->timeout != 0)
        udp->timer.async_wait([udp](const std::error_code&) { udp->check_timeout(); });
    // The thread holds a plain pointer, so UdpConnection may be replaced only after endExchange
    // has joined the thread.
    ReceiveThread = std::thread([udp] { udp->run(); });
}

// Builds one datagram: a sequenced address item with the connection ID and a 32-bit sequence, then
// a data item whose content starts at offset 18. With the 32-bit header and no output data it is
// 24 bytes long and the data item's length is 6.
Bytes NippaClient::outputDatagram(uint32_t encapsulationSequence, uint32_t cipSequence)
{
    const std::size_t h = O_T_RealTimeFormat == RealTimeFormat::Header32Bit ? 4 : 0;
    const std::size_t length = std::min<std::size_t>(O_T_Length, kImageSize);
    Bytes datagram(20 + h + length, 0);
    putLE(datagram, 0, 2, 2);
    putLE(datagram, 2, 0x8002, 2);
    putLE(datagram, 4, 8, 2);
    putLE(datagram, 6, ConnectionID_O_T, 4);
    putLE(datagram, 10, encapsulationSequence, 4);
    putLE(datagram, 14, 0x00B1, 2);
    putLE(datagram, 16, O_T_Length + 2 + h, 2);
    if (O_T_RealTimeFormat != RealTimeFormat::Heartbeat)
        putLE(datagram, 18, cipSequence & 0xFFFF, 2);
    // Bit 0 of the 32-bit header is the run flag; 0 would tell the module that the originator is
    // idle.
    if (h == 4)
        putLE(datagram, 20, 1, 4);
    // Locked only for the copy, so that a datagram never carries a half-made change from
    // setOutputBit.
    std::lock_guard<std::mutex> lock(ImageMutex);
    std::copy(O_T_Image.begin(), O_T_Image.begin() + static_cast<long>(length), datagram.begin() + 20 + h);
    return datagram;
}

void NippaClient::sendUDP()
{
    std::error_code error;
    // The error-code overload does not throw; an exception that left the thread's function would
    // end the program.
    const asio::ip::udp::endpoint target(asio::ip::make_address(IPAddress, error), DestinationUDPPort);
    UdpClient sender;
    uint32_t encapsulationSequence = 0;
    do {
        // The encapsulation sequence restarts at 1 with each thread, while SequenceCount is a
        // member and runs on across connections.
        const Bytes datagram = outputDatagram(++encapsulationSequence, ++SequenceCount);
        std::error_code ignored;
        sender.socket.send_to(asio::buffer(datagram), target, 0, ignored);
        if (RequestedPacketRate_O_T >= 1000) {
            std::unique_lock<std::mutex> lock(senderMutex_);
            // Sleeps for one packet interval, 100 ms for 100000, but returns at once when
            // requestSenderStop sets the flag.
            senderWake_.wait_for(lock, std::chrono::milliseconds(RequestedPacketRate_O_T / 1000),
                                 [this] { return StopSend.load(); });
        }
    } while (!StopSend);
    sender.io_service.stop();
    std::error_code ignored;
    sender.socket.close(ignored);
}

bool NippaClient::ReceiveCallbackClass1(std::vector<unsigned char> datagram)
{
    if (StopReceive) {
        UdpConnection->io_service.stop();
        return false;
    }
    // The connection ID at offset 6 must be the one from the open reply, so datagrams of other or
    // earlier connections are ignored.
    if (datagram.size() < 10 || getLE(datagram, 6, 4) != ConnectionID_T_O)
        return false;
    LastReceivedImplicitMessage = static_cast<long>(std::time(nullptr));
    MessageTimeoutCount = 0;
    // A datagram without data still counts as a sign of life: the time and the timeout count are
    // updated, but the image and the callback are left alone.
    if (datagram.size() <= 20)
        return true;
    const std::size_t start = T_O_RealTimeFormat == RealTimeFormat::Header32Bit ? 24 : 20;
    std::vector<unsigned char> image;
    {
        std::lock_guard<std::mutex> lock(ImageMutex);
        if (datagram.size() > start) {
            // A short datagram replaces only the bytes it brings, and the rest of the image keeps
            // its earlier values. Data beyond the image size are cut off.
            const std::size_t count = std::min(datagram.size() - start, T_O_Image.size());
            std::copy(datagram.begin() + static_cast<long>(start),
                      datagram.begin() + static_cast<long>(start + count), T_O_Image.begin());
        }
        image = T_O_Image;
    }
    // Called with a copy after the lock is released, so the callback can use inputImage or
    // setOutputBit without a deadlock on ImageMutex.
    if (ImplicitDataCallback)
        ImplicitDataCallback(image);
    return true;
}

void NippaClient::requestSenderStop()
{
    {
        // Setting the flag under the lock closes the gap between the sender's test and its wait.
        // Without it the wake-up could be missed and the sender would sleep out its interval.
        std::lock_guard<std::mutex> lock(senderMutex_);
        StopSend = true;
    }
    senderWake_.notify_all();
}

// Can be called repeatedly or before an exchange was opened, since each step checks what exists.
// Both stop signals go out before the first join, and the socket is closed only when neither
// thread runs.
void NippaClient::endExchange()
{
    StopReceive = true;
    requestSenderStop();
    if (UdpConnection)
        UdpConnection->io_service.stop();
    if (ReceiveThread.joinable())
        ReceiveThread.join();
    if (SenderThread.joinable())
        SenderThread.join();
    if (UdpConnection) {
        std::error_code ignored;
        UdpConnection->socket.close(ignored);
    }
}

void NippaClient::ForwardClose(std::chrono::milliseconds limit)
{
    // Output stops before the close request goes out, while reception goes on until transact
    // returns.
    requestSenderStop();
    if (!TcpConnection)
        return;
    const Bytes reply = transact(forwardCloseRequest(), limit);
    // Comes before the reply is checked, so the threads are ended even when the check throws.
    endExchange();
    checkServiceReply(reply, kForwardCloseService);
    if (reply[42] != 0)
        throw CIPException(GeneralStatusCodes::GetStatusCode(reply[42]));
}

// Ends everything locally without telling the module. The cleared handle makes the next attribute
// request register again.
void NippaClient::Stop()
{
    endExchange();
    if (TcpConnection)
        TcpConnection->close();
    SessionHandle = 0;
    MessageTimeoutCount = 0;
}

std::vector<unsigned char> NippaClient::inputImage()
{
    std::lock_guard<std::mutex> lock(ImageMutex);
    return T_O_Image;
}

std::vector<unsigned char> NippaClient::outputImage()
{
    std::lock_guard<std::mutex> lock(ImageMutex);
    return O_T_Image;
}

// Returns false only for a byte outside the image; a bit above 7 changes nothing and returns true.
// Bit 3 gives mask 0x08, which is set or cleared without touching its neighbours. The sender picks
// the change up with its next datagram if the byte lies within O_T_Length.
bool NippaClient::setOutputBit(std::size_t byte, unsigned bit, bool on)
{
    if (byte >= kImageSize)
        return false;
    if (bit >= 8)
        return true;
    std::lock_guard<std::mutex> lock(ImageMutex);
    const auto mask = static_cast<unsigned char>(1u << bit);
    O_T_Image[byte] = on ? (O_T_Image[byte] | mask) : (O_T_Image[byte] & ~mask);
    return true;
}

}  // namespace Ostra::Net::Nippa
