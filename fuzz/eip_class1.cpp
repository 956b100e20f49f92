// Class-1 datagrams: items of a module (property and offset texts as the
// configuration file gives them) on a driver task, then each length-prefixed
// chunk of the input handed to the client as one received T->O datagram,
// decoded into the items' variables; the items are then read and written
// singly and an O->T datagram is built from the output image.
#include "FuzzSupport.h"

#include "eip/EIPTask.h"
#include "eip/EipConfig.h"

using namespace Ostra::Net::Nippa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::registerTypedVariables();
    fuzz::ChunkReader input(data, size);
    const uint8_t model = input.byte();
    const uint8_t format = input.byte();
    const unsigned itemCount = input.byte() % 9;

    std::unique_ptr<NippaClient> client = eip::makeClient(model % 8, 44818, 2222);
    client->setT_O_RealTimeFormat(static_cast<RealTimeFormat>(format & 3));
    client->setO_T_RealTimeFormat(static_cast<RealTimeFormat>(format >> 2 & 3));
    client->setO_T_Length(static_cast<uint16_t>(input.byte() << 2));
    std::vector<std::unique_ptr<eip::EIPItem>> items;
    {
        eip::EIPTask task(1, client.get(), "127.0.0.1");
        for (unsigned i = 0; i < itemCount; ++i) {
            eip::EIPItemImpl config;
            config.Property = input.byte() % 6;
            config.InputByteOffset = input.next();
            config.OutputByteOffset = input.next();
            items.push_back(eip::makeItem(config, model % 8));
            driverframe::bindItem(items.back().get(), items.back()->type == 10 ? "a10" : "a1");
            task.addItems(items.back().get());
        }
        while (!input.empty()) {
            const std::string datagram = input.next();
            client->ReceiveCallbackClass1(std::vector<unsigned char>(datagram.begin(), datagram.end()));
        }
        for (auto& item : items) {
            Poco::Dynamic::Var value;
            item->read(value);
            item->write(Poco::Dynamic::Var(item->outputBit & 1));
        }
        client->outputDatagram(1, 1);
    }
    removeAllVariable();
    return 0;
}
