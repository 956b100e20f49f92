// Register-group answers: a group of one of the four data models, or one of
// the I/O board's two scaled register groups (its analogue channels' types
// from the input), with up to 16 items (address, data type, swap) from the
// input, over a link whose
// every answer (the words or bits, or a failure with one of the link's
// error numbers) also comes from the input. Two polls decode the span into
// the items' variables; then each item is read singly and written once.
#include "FuzzSupport.h"

#include "modbuscommon/MBConnecter.h"
#include "modbuscommon/MBGroup.h"
#include "plugin_abi/DriverFrame.h"
#include "ykboard/YKGroup.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace {

// A link that answers from the input: first a byte that picks success or
// one of the error numbers a real link reports, then the data.
class InputContext : public ModbusContext {
public:
    explicit InputContext(fuzz::ChunkReader& input) : input_(input) {}

    int connect() override { return 0; }
    void close() override {}
    int flush() override { return 0; }
    int setSlave(int) override { return 0; }
    int setResponseTimeout(uint32_t, uint32_t) override { return 0; }

    int readBits(int, int count, uint8_t* dest) override { return fill(count, dest); }
    int readInputBits(int, int count, uint8_t* dest) override { return fill(count, dest); }
    int readRegisters(int, int count, uint16_t* dest) override { return fill(count, dest); }
    int readInputRegisters(int, int count, uint16_t* dest) override { return fill(count, dest); }
    int writeBit(int, int) override { return answer(1); }
    int writeRegister(int, uint16_t) override { return answer(1); }
    int writeBits(int, int count, const uint8_t*) override { return answer(count); }
    int writeRegisters(int, int count, const uint16_t*) override { return answer(count); }

private:
    int answer(int count)
    {
        static const int errors[] = {ETIMEDOUT, EMBXILFUN, EMBXILADD, EMBXILVAL, EMBXSFAIL, EMBXSBUSY,
                                     EMBBADCRC, EMBBADDATA, EMBBADEXC, EMBMDATA, EMBBADSLAVE, ECONNRESET};
        const uint8_t pick = input_.byte();
        if (pick < 0xC0)
            return count;
        errno = errors[pick % (sizeof errors / sizeof errors[0])];
        return -1;
    }

    template <class Word>
    int fill(int count, Word* dest)
    {
        const int rc = answer(count);
        if (rc < 0)
            return rc;
        for (int i = 0; i < count; ++i) {
            Word word = input_.byte();
            if (sizeof(Word) > 1)
                word = static_cast<Word>(word << 8 | input_.byte());
            dest[i] = word;
        }
        return count;
    }

    fuzz::ChunkReader& input_;
};

class InputConnecter : public MBLinkConnecter {
public:
    explicit InputConnecter(fuzz::ChunkReader& input)
        : MBLinkConnecter(std::make_unique<InputContext>(input), "fuzz link")
    {
    }
};

bool isBoardGroup(uint8_t model)
{
    return model % 6 >= 4;
}

std::unique_ptr<MBBaseGroup> makeGroup(uint8_t model, const std::shared_ptr<MBBaseConnecter>& link)
{
    switch (model % 6) {
    case 0:
        return std::make_unique<MBDiscretes_Input>(link, 1, 100);
    case 1:
        return std::make_unique<MBCoils>(link, 1, 100);
    case 2:
        return std::make_unique<MBInput_Registers>(link, 1, 100);
    case 4:
        return std::make_unique<YKInput_Registers>(link, 1, 100);
    case 5:
        return std::make_unique<YKHolding_Registers>(link, 1, 100);
    default:
        return std::make_unique<MBHolding_Registers>(link, 1, 100);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::registerTypedVariables();
    fuzz::ChunkReader input(data, size);
    const uint8_t model = input.byte();
    if (isBoardGroup(model)) {
        for (auto& type : AI_Type)
            type = input.byte() % 32;
    }
    const unsigned itemCount = input.byte() % 17;
    std::vector<std::unique_ptr<MBItem>> items;
    for (unsigned i = 0; i < itemCount; ++i) {
        const uint8_t low = input.byte();
        const uint8_t high = input.byte();
        const uint8_t type = input.byte();
        const uint8_t flags = input.byte();
        int address = low | high << 8;
        if (flags & 2)
            address = -address;  // a configured address read as a negative number
        items.push_back(std::make_unique<MBItem>(address, static_cast<_VAR_TYPE>(type % 14), flags & 1));
        driverframe::bindItem(items.back().get(), ("a" + std::to_string(type % 14)).c_str());
    }
    auto link = std::make_shared<InputConnecter>(input);
    std::unique_ptr<MBBaseGroup> group = makeGroup(model, link);
    for (auto& item : items)
        group->addItem(item.get());
    group->setCommand();
    group->poll();
    group->poll();
    for (auto& item : items) {
        Poco::Dynamic::Var value;
        if (item->read(value) && (input.byte() & 1))
            item->write(value);
        else
            item->write(Poco::Dynamic::Var(input.next()));
    }
    group.reset();
    removeAllVariable();
    return 0;
}
