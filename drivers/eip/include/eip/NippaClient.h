// The EtherNet/IP originator of one remote I/O module: registers an
// encapsulation session over TCP, opens one class-1 connection with
// Forward_Open, exchanges the I/O images cyclically over UDP (a sender
// thread and a receive thread) and closes with Forward_Close,
// UnRegisterSession or a local Stop.
#pragma once

#include "eip/Encapsulation.h"
#include "eip/ObjectLibrary.h"
#include "eip/SocketLayer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ostra::Net::Nippa {

enum class ConnectionType : uint8_t { Null = 0, Multicast = 1, PointToPoint = 2 };
enum class Priority : uint8_t { Low = 0, High = 1, Scheduled = 2, Urgent = 3 };
enum class RealTimeFormat : uint8_t { Modeless = 0, ZeroLength = 1, Heartbeat = 2, Header32Bit = 3 };

struct ElectronicKeySegment {
    uint8_t segmentType = 0;
    uint8_t keyFormat = 0;
    uint16_t vendorID = 0;
    uint16_t deviceType = 0;
    uint16_t productCode = 0;
    uint8_t majorRevision = 0;
    uint8_t minorRevision = 0;
};

// Bytes of the header in front of a direction's data.
unsigned headerSize(RealTimeFormat format);

// One setting: the field with its getter and setter.
#define NIPPA_SETTING(Type, Name, Default)                 \
public:                                                    \
    Type get##Name() const { return Name; }                \
    void set##Name(const Type& value) { Name = value; }    \
                                                           \
private:                                                   \
    Type Name = Default;

class NippaClient {
public:
    static constexpr std::size_t kImageSize = 505;

    NippaClient() = default;
    virtual ~NippaClient();
    NippaClient(const NippaClient&) = delete;
    NippaClient& operator=(const NippaClient&) = delete;

private:
    std::mutex ImageMutex;

    NIPPA_SETTING(uint16_t, TCPPort, 44818)
    NIPPA_SETTING(uint16_t, TargetUDPPort, 2222)
    NIPPA_SETTING(uint16_t, OriginatorUDPPort, 2222)
    NIPPA_SETTING(std::string, IPAddress, "172.0.0.1")
    NIPPA_SETTING(uint32_t, RequestedPacketRate_O_T, 500000)
    NIPPA_SETTING(uint32_t, RequestedPacketRate_T_O, 500000)
    NIPPA_SETTING(bool, O_T_OwnerRedundant, true)
    NIPPA_SETTING(bool, T_O_OwnerRedundant, true)
    NIPPA_SETTING(bool, O_T_VariableLength, true)
    NIPPA_SETTING(bool, T_O_VariableLength, true)
    NIPPA_SETTING(uint16_t, O_T_Length, 505)
    NIPPA_SETTING(uint16_t, T_O_Length, 505)
    NIPPA_SETTING(ConnectionType, O_T_ConnectionType, ConnectionType::PointToPoint)
    NIPPA_SETTING(ConnectionType, T_O_ConnectionType, ConnectionType::Multicast)
    NIPPA_SETTING(Priority, O_T_Priority, Priority::Scheduled)
    NIPPA_SETTING(Priority, T_O_Priority, Priority::Scheduled)
    NIPPA_SETTING(uint8_t, ConfigurationInstanceID, 100)
    NIPPA_SETTING(uint8_t, O_T_InstanceID, 101)
    NIPPA_SETTING(uint8_t, T_O_InstanceID, 102)
    NIPPA_SETTING(RealTimeFormat, O_T_RealTimeFormat, RealTimeFormat::Header32Bit)
    NIPPA_SETTING(RealTimeFormat, T_O_RealTimeFormat, RealTimeFormat::Modeless)
    NIPPA_SETTING(uint8_t, AssemblyObjectClass, 4)

public:
    long getLastReceivedImplicitMessage() const { return LastReceivedImplicitMessage; }
    void setLastReceivedImplicitMessage(const long& value) { LastReceivedImplicitMessage = value; }

    void setElectronicKeySegment(ElectronicKeySegment& key) { Key = key; }

    // The session handle; 0 when no session was registered. Returns the
    // current handle without sending while a session is registered.
    unsigned int RegisterSession(unsigned int address, unsigned short port);
    // A dotted decimal address; fewer than four parts or a part that is not
    // a number throws std::invalid_argument.
    unsigned int RegisterSession(const std::string& address, unsigned short port);
    unsigned int RegisterSession();
    unsigned int RegisterSession(const std::string& address);
    // Sends the unregistration (waiting at most `limit` to hand it over)
    // and closes the session's connection; sends nothing when the
    // connection is closed already.
    void UnRegisterSession(std::chrono::milliseconds limit = TcpClient::kWaitLimit);

    // Opens the class-1 connection and starts the exchange; throws
    // CIPException when the module refuses, NoReplyException when it gives
    // no usable reply.
    void ForwardOpen();
    // Closes the connection, waiting at most `limit` for the module's
    // reply; throws CIPException when the module refuses, NoReplyException
    // when it gives no usable reply.
    void ForwardClose(std::chrono::milliseconds limit = TcpClient::kWaitLimit);
    // Ends the exchange and both sockets without telling the module.
    void Stop();
    // From any thread: true cuts short the session's wait under way
    // (connect, send or reply) and fails every later one at once, until
    // called with false.
    void interruptWaits(bool interrupted) { interruption_.set(interrupted); }

    unsigned int getMessageTimeoutCount() const { return MessageTimeoutCount; }
    void messsage_timeout_event() { ++MessageTimeoutCount; }
    // Takes one T->O datagram; whether it belongs to the open connection
    // (only such datagrams reset the timeout count and keep it alive).
    bool ReceiveCallbackClass1(std::vector<unsigned char> datagram);
    void sendUDP();

    // Receives a copy of the input image after each accepted T->O packet
    // (none while empty).
    std::function<void(std::vector<unsigned char>)> ImplicitDataCallback;

    // Copies of the images, taken under the image mutex.
    std::vector<unsigned char> inputImage();
    std::vector<unsigned char> outputImage();
    // Sets or clears one bit of the output image under the image mutex;
    // false (nothing changed) for a byte outside the image.
    bool setOutputBit(std::size_t byte, unsigned bit, bool on);

    // Explicit messaging over the session (unconnected SendRRData requests;
    // a session is registered first when there is none). Each returns the
    // reply data and throws CIPException for an error status or when no
    // reply arrived.
    static Bytes GetEPath(int classID, int instanceID, int attributeID);
    Bytes GetAttributeSingle(int classID, int instanceID, int attributeID);
    Bytes GetAttributeAll(int classID, int instanceID);
    Bytes GetAttributeAll(int classID);
    Bytes SetAttributeSingle(int classID, int instanceID, int attributeID, std::vector<unsigned char>& value);
    // Data sizes of the output and input assemblies, asked once and cached.
    uint16_t Detect_O_T_Length();
    uint16_t Detect_T_O_Length();
    // Sends nothing; nothing fills the list.
    std::vector<std::shared_ptr<Encapsulation::CIPIdentityItem>> ListIdentity() { return IdentityList; }
    // The CIP multicast address allocated to a device address.
    static uint32_t GetMulticastAddress(unsigned int deviceIPAddress);
    static uint16_t ToUshort(std::vector<unsigned char>& bytes);
    static uint32_t ToUint(std::vector<unsigned char>& bytes);
    static bool ToBool(unsigned char value, int bit) { return (value >> (bit & 31)) & 1; }

    ObjectLibrary::IdentityObject* getIdentityObject();
    ObjectLibrary::MessageRouterObject* getMessageRouterObject();
    ObjectLibrary::AssemblyObject* getAssemblyObject();
    ObjectLibrary::TcpIpInterfaceObject* getTcpIpInterfaceObject();

    // The Forward_Open and Forward_Close requests of the current settings
    // and proposals (the whole TCP message).
    Bytes forwardOpenRequest() const;
    Bytes forwardCloseRequest() const;
    // One O->T datagram of the current output image.
    Bytes outputDatagram(uint32_t encapsulationSequence, uint32_t cipSequence);

private:
    unsigned connectionParameters(uint16_t length, RealTimeFormat format, bool variable, Priority priority,
                                  ConnectionType type, bool redundant) const;
    Bytes sendRRData(const Bytes& cip, uint16_t timeout) const;
    // Sends `request` with a sender context of its own and returns its
    // reply: the first whole encapsulation message with the same command,
    // sender context and (but for a registration) session handle. Messages
    // that do not match are read and dropped. Empty when none matched
    // within `limit`.
    Bytes transact(Bytes request, std::chrono::milliseconds limit = TcpClient::kWaitLimit);
    // The reply of a CIP service: throws NoReplyException when `reply` is
    // no SendRRData answer of `service` with a general status.
    static void checkServiceReply(const Bytes& reply, uint8_t service);
    void readForwardOpenReply(const Bytes& reply);
    void openExchange();
    // Tells both threads to end, stops the loop, waits for both threads
    // and closes the receiving socket.
    void endExchange();
    void requestSenderStop();
    Bytes attributeService(uint8_t service, const Bytes& path, const Bytes& value);
    uint16_t detectLength(uint16_t& cache, uint8_t instance);

    // Outlives the TCP client, which waits on it.
    Interruption interruption_;
    std::unique_ptr<TcpClient> TcpConnection;
    uint32_t SessionHandle = 0;
    uint32_t ConnectionID_O_T = 0;
    uint32_t ConnectionID_T_O = 0;
    uint32_t MulticastAddress = 0;
    uint16_t ConnectionSerialNumber = 0;
    // Where the open connection's O->T data go: the O->T socket address
    // item of the Forward_Open reply, else its T->O item, else TargetUDPPort.
    uint16_t DestinationUDPPort = 0;
    uint64_t LastSenderContext = 0;
    ElectronicKeySegment Key;
    // Seconds since the epoch of the last datagram; written by the receive thread.
    std::atomic<long> LastReceivedImplicitMessage{0};
    std::atomic<uint32_t> MessageTimeoutCount{0};
    std::thread SenderThread;
    std::thread ReceiveThread;
    Bytes O_T_Image = Bytes(kImageSize, 0);
    Bytes T_O_Image = Bytes(kImageSize, 0);
    std::vector<std::shared_ptr<Encapsulation::CIPIdentityItem>> IdentityList;
    std::unique_ptr<UdpClient> UdpConnection;
    std::atomic<bool> StopReceive{false};
    std::atomic<bool> StopSend{false};
    uint16_t DetectedLength_O_T = 0;
    uint16_t DetectedLength_T_O = 0;
    uint32_t SequenceCount = 0;
    std::unique_ptr<ObjectLibrary::IdentityObject> Identity;
    std::unique_ptr<ObjectLibrary::MessageRouterObject> MessageRouter;
    std::unique_ptr<ObjectLibrary::AssemblyObject> Assembly;
    std::unique_ptr<ObjectLibrary::TcpIpInterfaceObject> TcpIpInterface;
    // Wakes the sender from its pause when it is told to stop.
    std::mutex senderMutex_;
    std::condition_variable senderWake_;
};

#undef NIPPA_SETTING

}  // namespace Ostra::Net::Nippa
