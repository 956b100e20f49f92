// The project's variable files and the records that read them.
//
//   TagStore.xml         root DataTable,        records Data        (class Variable)
//   ScaleTagStore.xml    root ScaleDataTable,   records ScaleData   (class ScaleVariable_XML)
//   BitwiseTagStore.xml  root BitwiseDataTable, records BitwiseData (class BitwiseVariable_XML)
//
// A path is the project folder text with the file name appended directly
// (".//project//" + "TagStore.xml"); no separator is added.
//
// Elements a record omits take these defaults. Identifier, Type, Access,
// the scaling bounds, OffsetValue and BitShift have no configured default;
// they read as 0: a driver-fed variable without a data type (empty value),
// read-only access (the safe choice for a write path nobody configured),
// equal scaling bounds (reads give NaN or infinity, writes are refused),
// bit 0. Size defaults to 1 and all texts to empty.
#pragma once

#include "platform/XMLObject.h"
#include "tagstore/TagStore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One Data record in the form the loader uses; the 16-bit numbers are
// copied bit for bit, so a negative number becomes its unsigned counterpart
// (Size -1 is 65535).
struct TAGSTORE_API VariableData {
    unsigned short kind = 0;  // Identifier: 0 AnyVariable, 1 VirtualVariable
    std::string name;         // NameId
    unsigned short type = 0;
    unsigned short access = 0;
    unsigned short size = 1;  // 0 none, 1 one variable, more an array Name[i]
    std::string defaultText;  // DefaultValue, converted by setdefault
};

// <Data>: one plain or memory variable, or an array of them.
class TAGSTORE_API Variable : public platform::XMLObject {
public:
    Variable();
    void getData(VariableData* data);

    int16_t Identifier = 0;
    std::string NameId;
    int16_t Type = 0;
    int16_t Access = 0;
    int16_t Size = 1;
    std::string DefaultValue;
    std::string Description;
};

// <DataTable>: the root of TagStore.xml.
class TAGSTORE_API TagStore : public platform::XMLObject {
public:
    TagStore();
    std::vector<std::unique_ptr<Variable>> Data;
};

// <ScaleData>: one scaled variable.
class TAGSTORE_API ScaleVariable_XML : public platform::XMLObject {
public:
    ScaleVariable_XML();

    std::string NameId;
    int16_t Access = 0;
    std::string ReferenceVariable;
    double OriginalMin = 0;
    double OriginalMax = 0;
    double TargetMin = 0;
    double TargetMax = 0;
    double OffsetValue = 0;
    std::string Description;
};

// <ScaleDataTable>: the root of ScaleTagStore.xml.
class TAGSTORE_API Scale_TagStore : public platform::XMLObject {
public:
    Scale_TagStore();
    std::vector<std::unique_ptr<ScaleVariable_XML>> ScaleData;
};

// <BitwiseData>: one bit variable. Access is read but not used: bit
// variables always have access 1.
class TAGSTORE_API BitwiseVariable_XML : public platform::XMLObject {
public:
    BitwiseVariable_XML();

    std::string NameId;
    int16_t Access = 0;
    std::string ReferenceVariable;
    int16_t BitShift = 0;  // narrowed to 8 bits, used modulo 64
    std::string Description;
};

// <BitwiseDataTable>: the root of BitwiseTagStore.xml.
class TAGSTORE_API Bitwise_TagStore : public platform::XMLObject {
public:
    Bitwise_TagStore();
    std::vector<std::unique_ptr<BitwiseVariable_XML>> BitwiseData;
};

// Each loader registers what its file describes, in document order; a name
// already registered keeps its first variable (the later one is destroyed),
// an unknown reference name gives a variable without a reference, and a
// missing or malformed file creates nothing. Scaled and bit variables find
// only references registered before them, so the order is: TagStore.xml,
// then ScaleTagStore.xml, then BitwiseTagStore.xml (initializeVariableByXML).

// False when TagStore.xml could not be read.
TAGSTORE_API bool initializeVariable(const std::string& dir);
TAGSTORE_API void initializeScaleVariable(const std::string& dir);
TAGSTORE_API void initializeBitwiseVariable(const std::string& dir);
