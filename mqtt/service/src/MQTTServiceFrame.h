// The plug-in frame of the MQTT service: reads MQTTService.xml, builds the
// tasks, attaches them to pooled broker connections and drives them from
// the server entry points.
#pragma once

#include "MQTTServiceConfig.h"
#include "MQTTServiceTask.h"
#include "MQTTServiceTaskJSON.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace mqttservice {

class ServiceFrame {
public:
    static ServiceFrame& instance();

    // Builds the tasks from dir + "MQTTService.xml"; false when the file
    // cannot be read or parsed.
    bool initialize(const std::string& dir);
    void start();
    void stop();
    // Stops the connections, deletes every task and empties the pool.
    void close();

    // The task in the table under `taskId`, or null.
    MQTTServiceTask_Base* task(unsigned taskId) const;
    size_t taskCount() const { return tasks_.size(); }

private:
    ServiceFrame() = default;

    void buildPlain(const MQTTServiceTaskImpl& config);
    void buildJSON(const MQTTServiceTaskImpl_JSON& config);
    void buildTemplate(const MQTTServiceTaskImpl_Custom& config);
    // Broker, credential, TLS and will settings, init() and the pooled
    // connection; null (and the task deleted) when none was obtained.
    SharedMosqConnection* setUp(MQTTServiceTask_Base* task, const MQTTServiceTaskImpl& config);
    SharedMosqConnection* attachConnection(MQTTServiceTask_Base* task);
    void store(unsigned taskId, MQTTServiceTask_Base* task);
    // Deletes every task (the connections must be stopped first).
    void deleteTasks();

    std::unordered_map<unsigned, MQTTServiceTask_Base*> tasks_;
    // Tasks whose TaskID a later element took: still attached to their
    // connections, so kept until close.
    std::vector<MQTTServiceTask_Base*> replaced_;
};

}  // namespace mqttservice
