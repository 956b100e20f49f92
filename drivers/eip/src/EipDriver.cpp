// eip-driver: the EtherNet/IP originator plug-in. Builds one EIPTask per
// EIPTask element of TALVIK_EIP.dri, each with its own originator client
// and one item per channel whose variable exists; the entry points are the
// shared driver frame's.
#include "eip/EipConfig.h"

#include <memory>
#include <vector>

namespace {

// Clients and items live as long as the process: variables keep calling
// the items, and a replaced or removed task's client keeps its callback.
std::vector<std::unique_ptr<Ostra::Net::Nippa::NippaClient>>& clientStore()
{
    static auto* clients = new std::vector<std::unique_ptr<Ostra::Net::Nippa::NippaClient>>;
    return *clients;
}

std::vector<std::unique_ptr<eip::EIPItem>>& itemStore()
{
    static auto* items = new std::vector<std::unique_ptr<eip::EIPItem>>;
    return *items;
}

}  // namespace

const driverframe::DriverDefinition& driverDefinition()
{
    // Each task's stop closes its module, waiting up to EIPTask::kCloseLimit
    // for an answer: the tasks stop side by side, so that the driver's stop
    // takes one such wait however many modules are silent.
    static const driverframe::DriverDefinition definition{"EthetNet/IP", "0.0.1", "TALVIK_EIP.dri", false, nullptr,
                                                          true};
    return definition;
}

void buildDriverTasks(const std::string& path)
{
    eip::EtherNetIPDriverImpl config;
    config.FromXMLFile(path);
    for (const auto& taskConfig : config.Tasks) {
        clientStore().push_back(eip::makeClient(taskConfig->ModuleName, taskConfig->TCPPort, taskConfig->UDPPort));
        auto task = std::make_unique<eip::EIPTask>(static_cast<unsigned>(taskConfig->TaskID),
                                                   clientStore().back().get(), taskConfig->IP);
        for (const auto& itemConfig : taskConfig->Items) {
            std::unique_ptr<eip::EIPItem> item = eip::makeItem(*itemConfig, taskConfig->ModuleName);
            if (!driverframe::bindItem(item.get(), itemConfig->Name.c_str()))
                continue;
            task->addItems(item.get());
            itemStore().push_back(std::move(item));
        }
        driverframe::enterTask(task.release());
    }
}
