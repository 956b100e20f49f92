/*
 * Turns the project's three XML files into registered variables. Each loader reads one file into a
 * temporary table of records, builds a variable from each usable record and hands it to the
 * registry, which owns it from then on. initializeVariableByXML runs the loaders in dependency
 * order, because scaled and bit variables look their reference up by name at the moment they are
 * created.
 */
#include "tagstore/ProjectFiles.h"

#include "tagstore/ScaledVariables.h"

#include <filesystem>
#include <iostream>
#include <memory>

Variable::Variable() : XMLObject("Data")
{
    MapMember(&Identifier, "Identifier");
    MapMember(&NameId, "NameId");
    MapMember(&Type, "Type");
    MapMember(&Access, "Access");
    MapMember(&Size, "Size");
    MapMember(&DefaultValue, "DefaultValue");
    MapMember(&Description, "Description");
}

void Variable::getData(VariableData* data)
{
    data->kind = static_cast<unsigned short>(Identifier);
    data->name = NameId;
    data->type = static_cast<unsigned short>(Type);
    data->access = static_cast<unsigned short>(Access);
    data->size = static_cast<unsigned short>(Size);
    data->defaultText = DefaultValue;
}

TagStore::TagStore() : XMLObject("DataTable")
{
    MapMember(&Data, "Data");
}

ScaleVariable_XML::ScaleVariable_XML() : XMLObject("ScaleData")
{
    MapMember(&NameId, "NameId");
    MapMember(&Access, "Access");
    MapMember(&ReferenceVariable, "ReferenceVariable");
    MapMember(&OriginalMin, "OriginalMin");
    MapMember(&OriginalMax, "OriginalMax");
    MapMember(&TargetMin, "TargetMin");
    MapMember(&TargetMax, "TargetMax");
    MapMember(&OffsetValue, "OffsetValue");
    MapMember(&Description, "Description");
}

Scale_TagStore::Scale_TagStore() : XMLObject("ScaleDataTable")
{
    MapMember(&ScaleData, "ScaleData");
}

BitwiseVariable_XML::BitwiseVariable_XML() : XMLObject("BitwiseData")
{
    MapMember(&NameId, "NameId");
    MapMember(&Access, "Access");
    MapMember(&ReferenceVariable, "ReferenceVariable");
    MapMember(&BitShift, "BitShift");
    MapMember(&Description, "Description");
}

Bitwise_TagStore::Bitwise_TagStore() : XMLObject("BitwiseDataTable")
{
    MapMember(&BitwiseData, "BitwiseData");
}

namespace {

// Reads `path` into `root`; false when the file is missing or malformed.
// A file that is there but cannot be loaded is named on standard error with
// the reason; a missing one is simply not part of the project.
bool readFile(platform::XMLObject& root, const std::string& path)
{
    try {
        root.FromXMLFile(path);
        return true;
    } catch (const platform::GException& e) {
        // The error_code overload keeps a failing existence check from throwing out of this
        // handler; such a failure counts as a missing file.
        std::error_code error;
        if (std::filesystem::exists(path, error))
            std::cerr << "Project file not loaded: " << e.what() << std::endl;
        return false;
    }
}

// Registers `variable` under `name`, or destroys it when the name is taken.
template <class Kind>
void registerOrDrop(std::unique_ptr<Kind> variable, const std::string& name)
{
    // Ownership is given up only after addVariable has accepted the pointer. On a refusal the
    // unique_ptr still holds the variable and deletes it on return.
    if (variable && addVariable(variable.get(), name.c_str()))
        variable.release();
}

std::unique_ptr<AbstractVariable> createVariable(const VariableData& data)
{
    return std::unique_ptr<AbstractVariable>(
        CreateVariable(data.kind, data.type, data.access, data.defaultText.c_str()));
}

}  // namespace

bool initializeVariable(const std::string& dir)
{
    TagStore table;
    if (!readFile(table, dir + "TagStore.xml"))
        return false;
    for (const auto& record : table.Data) {
        VariableData data;
        record->getData(&data);
        // The kind is unsigned here, so an Identifier of -1 arrives as 65535 and is skipped too.
        if (data.kind > 1)
            continue;  // no such variable kind
        if (data.size == 1) {
            registerOrDrop(createVariable(data), data.name);
            continue;
        }
        // Size 3 on a record named Tank registers Tank[0], Tank[1] and Tank[2], each a separate
        // variable with the same default; size 0 registers nothing. A single variable gets no
        // index, which is why size 1 is handled above.
        for (unsigned i = 0; i < data.size; ++i)
            registerOrDrop(createVariable(data), data.name + "[" + std::to_string(i) + "]");
    }
    return true;
}

void initializeScaleVariable(const std::string& dir)
{
    Scale_TagStore table;
    if (!readFile(table, dir + "ScaleTagStore.xml"))
        return;
    for (const auto& record : table.ScaleData) {
        std::unique_ptr<ScaleVariable> variable(CreateScaleVariable(
            record->ReferenceVariable.c_str(), static_cast<float>(record->OffsetValue),
            static_cast<unsigned short>(record->Access)));
        // The bounds are zero until this call, so it comes before registration makes the variable
        // reachable by name.
        variable->setScaling(static_cast<float>(record->OriginalMin), static_cast<float>(record->OriginalMax),
                             static_cast<float>(record->TargetMin), static_cast<float>(record->TargetMax));
        registerOrDrop(std::move(variable), record->NameId);
    }
}

void initializeBitwiseVariable(const std::string& dir)
{
    Bitwise_TagStore table;
    if (!readFile(table, dir + "BitwiseTagStore.xml"))
        return;
    for (const auto& record : table.BitwiseData) {
        // The cast keeps the low 8 bits and the variable then takes them modulo 64: BitShift 65
        // selects bit 1, and -1 becomes 255 and selects bit 63.
        std::unique_ptr<BitwiseVariable> variable(
            CreateBitwiseVariable(record->ReferenceVariable.c_str(), static_cast<unsigned char>(record->BitShift)));
        registerOrDrop(std::move(variable), record->NameId);
    }
}

bool initializeVariableByXML(const char* dir)
{
    // Clearing comes first because addVariable keeps the existing entry for a taken name, so old
    // variables would win over new ones. If TagStore.xml then fails to load, the registry stays
    // empty and the other two files are not read.
    removeAllVariable();
    if (!initializeVariable(dir))
        return false;
    initializeScaleVariable(dir);
    initializeBitwiseVariable(dir);
    return true;
}
