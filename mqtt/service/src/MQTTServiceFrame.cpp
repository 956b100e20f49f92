/*
 * Turns the parsed configuration into running tasks and owns them until they are deleted. Each
 * builder creates a task, copies its settings, obtains a pooled connection through setUp, adds
 * mappings and publish functions, and stores the task last. The pool's handlers and subscriptions
 * hold raw task pointers, while the tasks hold raw connection pointers, so teardown has a fixed
 * order: stop the connections, delete the tasks, clear the pool.
 */
#include "MQTTServiceFrame.h"

#include <mosquitto.h>

using namespace mqttservice;

namespace {

// A publish function of `task` with fixed topic, QoS and retain flag.
PublishFunction publisher(MQTTServiceTask_Base* task, std::string topic, int qos, bool retain)
{
    // The topic is moved into the closure, so it no longer depends on the configuration record.
    // The task is held as a raw pointer, which is why the function is stored in the task itself or
    // in a mapping it owns.
    return [task, topic = std::move(topic), qos, retain](int* mid, int length, const char* payload) {
        return task->publishMessage(mid, topic, length, payload, qos, retain);
    };
}

}  // namespace

ServiceFrame& ServiceFrame::instance()
{
    static ServiceFrame frame;
    return frame;
}

MQTTServiceTask_Base* ServiceFrame::task(unsigned taskId) const
{
    auto found = tasks_.find(taskId);
    return found == tasks_.end() ? nullptr : found->second;
}

bool ServiceFrame::initialize(const std::string& dir)
{
    mosquitto_lib_init();
    // Tasks of an earlier initialisation hold pointers into the pool: end
    // them before the pool drops their connections.
    MQTTConnectionPool::instance()->stopAll();
    deleteTasks();
    MQTTConnectionPool::instance()->clear();

    // Lives only for this call; the builders copy what the tasks need from it.
    MQTTServiceImpl config;
    try {
        config.FromXMLFile(dir + "MQTTService.xml");
    } catch (const platform::GException&) {
        // The earlier tasks are already gone at this point, so a failed read leaves the table
        // empty.
        return false;
    }
    // The order of the three loops matters for equal ids, because the last one built takes the
    // table entry. If a plain and a JSON element both have TaskID 7, task(7) returns the JSON
    // task.
    for (const auto& t : config.MQTTServiceTask)
        buildPlain(*t);
    for (const auto& t : config.MQTTServiceTask_JSON)
        buildJSON(*t);
    for (const auto& t : config.MQTTCustomServiceTask)
        buildTemplate(*t);
    return true;
}

void ServiceFrame::start()
{
    // Plain and template tasks do nothing in start(); their scans begin in connect_callback, once
    // a connection reports result 0.
    MQTTConnectionPool::instance()->startAll();
    for (auto& [id, task] : tasks_)
        task->start();
}

void ServiceFrame::stop()
{
    for (auto& [id, task] : tasks_)
        task->stop();
    // Replaced tasks are out of the table but still have their connect handlers attached, so they
    // can be scanning too.
    for (MQTTServiceTask_Base* task : replaced_)
        task->stop();
    MQTTConnectionPool::instance()->stopAll();
}

void ServiceFrame::close()
{
    // Ends the callbacks that use raw task pointers before those tasks are deleted. The pool is
    // cleared only afterwards, because a task destructor still calls wakeWaiters() on its
    // connection.
    MQTTConnectionPool::instance()->stopAll();
    deleteTasks();
    MQTTConnectionPool::instance()->clear();
    mosquitto_lib_cleanup();
}

void ServiceFrame::deleteTasks()
{
    for (auto& [id, task] : tasks_)
        delete task;
    tasks_.clear();
    for (MQTTServiceTask_Base* task : replaced_)
        delete task;
    replaced_.clear();
}

void ServiceFrame::store(unsigned taskId, MQTTServiceTask_Base* task)
{
    // emplace leaves an existing entry alone and reports it through inserted. The older task then
    // moves to replaced_ rather than being deleted, since its connection still holds handlers that
    // point to it.
    auto [it, inserted] = tasks_.emplace(taskId, task);
    if (!inserted) {
        replaced_.push_back(it->second);
        it->second = task;
    }
}

SharedMosqConnection* ServiceFrame::attachConnection(MQTTServiceTask_Base* task)
{
    // The key is a snapshot of the task's settings, so broker, credentials, TLS and will must be
    // set before this call.
    SharedMosqConnection* connection = MQTTConnectionPool::instance()->acquire(task->buildConnKey(), task->taskId());
    if (!connection)
        return nullptr;
    // Bound before the handlers are added, because publishMessage uses the connection without a
    // null check.
    task->bindConnection(connection);
    connection->addConnectHandler([task](int rc) { task->connect_callback(rc); });
    connection->addDisconnectHandler([task](int rc) { task->disconnect_callback(rc); });
    return connection;
}

SharedMosqConnection* ServiceFrame::setUp(MQTTServiceTask_Base* task, const MQTTServiceTaskImpl& config)
{
    const MQTTBroker& b = config.Broker;
    task->setBroker(b.IP.c_str(), b.Port, b.Keepalive);
    // Credentials are applied only as a pair; with either one empty, both stay empty in the key.
    if (!b.Username.empty() && !b.Password.empty())
        task->username_pw_set(b.Username.c_str(), b.Password.c_str());
    if (b.isSecure != 0)
        task->setSecure(b.CACertFile, b.CertFile, b.KeyFile);
    if (!config.WillTopic.empty() && !config.Will.empty())
        task->setWill(config.WillTopic, config.Will);
    task->init();
    SharedMosqConnection* connection = attachConnection(task);
    if (!connection)
        delete task;
    return connection;
}

void ServiceFrame::buildPlain(const MQTTServiceTaskImpl& config)
{
    if (config.TaskID == MQTTServiceTaskImpl::kAbsent)
        return;
    // Narrowing keeps the low bits of the id: with a 32-bit unsigned, 4294967297 becomes 1.
    auto id = static_cast<unsigned>(config.TaskID);
    auto* task = new MQTTServiceTask(id, static_cast<unsigned>(config.ScanRate), static_cast<float>(config.DeadBand),
                                     config.Broker.ClientID);
    task->setPublishAll(config.PublishAll != 0);
    SharedMosqConnection* connection = setUp(task, config);
    // setUp has already deleted the task here, so the pointer must not be used again.
    if (!connection)
        return;
    for (const auto& m : config.MQTTMapping) {
        AbstractVariable* variable = getVariablePoint(m->Name.c_str());
        // An unknown variable or a missing type drops this mapping alone; the rest of the task is
        // still built.
        if (!variable || m->DataType == MQTTMappingImpl::kAbsent)
            continue;
        auto* mapping =
            new MQTTMapping(m->PubTopic.c_str(), m->SubTopic.c_str(), static_cast<_VAR_TYPE>(m->DataType), variable);
        task->addMapping(mapping);
        // With Property 3 both this test and the next one hold, and with 1 only the next. A
        // mapping without the publish bit keeps an empty publish function, which the scan skips.
        if (m->Property & 2) {
            task->addSubItem(m->SubTopic, mapping);
            connection->addSubscription(m->SubTopic, m->SubQoS,
                                        [task](const mosquitto_message* msg) { task->message_callback(msg); });
        }
        if (m->Property & 1)
            mapping->publish = publisher(task, m->PubTopic, m->PubQoS, m->Retain != 0);
    }
    store(id, task);
}

void ServiceFrame::buildJSON(const MQTTServiceTaskImpl_JSON& config)
{
    if (config.TaskID == MQTTServiceTaskImpl::kAbsent)
        return;
    auto id = static_cast<unsigned>(config.TaskID);
    auto* task = new MQTTServiceTask_JSON(id, static_cast<unsigned>(config.ScanRate),
                                          static_cast<float>(config.DeadBand), config.Broker.ClientID,
                                          config.CustomFormatter);
    task->pubTopic = config.PubTopic;
    task->pubQos = config.PubQoS;
    task->subTopic = config.SubTopic;
    task->subQos = config.SubQoS;
    task->retain = config.Retain != 0;
    task->timestamp = config.Timestamp != 0;
    task->setPublishAll(config.PublishAll != 0);
    if (config.CustomFormatter == MQTTServiceTask_JSON::kQmxFormatter)
        task->setQMXparameter(config.QMX.CompanyId, config.QMX.EquipmentId, config.QMX.MessageCatalogId);
    SharedMosqConnection* connection = setUp(task, config);
    if (!connection)
        return;
    // The function copies topic, QoS and retain flag now, so later changes to these task fields do
    // not affect what it publishes.
    task->publish = publisher(task, task->pubTopic, task->pubQos, task->retain);
    if (!task->subTopic.empty())
        connection->addSubscription(task->subTopic, task->subQos,
                                    [task](const mosquitto_message* msg) { task->message_callback(msg); });
    for (const auto& m : config.MQTTMapping) {
        AbstractVariable* variable = getVariablePoint(m->Name.c_str());
        if (!variable || m->DataType == MQTTMappingImpl::kAbsent)
            continue;
        auto* mapping = new MQTTMapping_JSON(m->Name.c_str(), variable->getAccess(),
                                             static_cast<_VAR_TYPE>(m->DataType), variable);
        // The alias is the name used in documents and the key for finding the mapping, while Name
        // identifies the variable in the tag store.
        mapping->documentName = m->Alias;
        task->addMapping(mapping);
        task->addNameMap(m->Alias, mapping);
    }
    store(id, task);
}

void ServiceFrame::buildTemplate(const MQTTServiceTaskImpl_Custom& config)
{
    if (config.TaskID == MQTTServiceTaskImpl::kAbsent)
        return;
    auto id = static_cast<unsigned>(config.TaskID);
    auto* task = new MQTTServiceTask_Custom(id, static_cast<unsigned>(config.ScanRate),
                                            static_cast<float>(config.DeadBand), config.Broker.ClientID);
    task->pubTopic = config.PubTopic;
    task->pubQos = config.PubQoS;
    task->retain = config.Retain != 0;
    // The text is only kept here; its placeholders are resolved when a scan run begins.
    task->setContext(config.Context);
    SharedMosqConnection* connection = setUp(task, config);
    if (!connection)
        return;
    task->publish = publisher(task, task->pubTopic, task->pubQos, task->retain);
    store(id, task);
}
