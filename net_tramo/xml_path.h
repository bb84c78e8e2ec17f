// Small path functions over TinyXML nodes, used to fill the KML track document.
#pragma once

#include <stdarg.h>

#include <string>

#include "tinyxml.h"

// Base of the map links and icon images in the documents we send (the public web map service
// users open the links with).
constexpr const char* KML_MAP_SERVICE = "https://maps.google.com";

// Path of element names separated by '/'; the last step may be "@attr=value" (the node itself
// when its attribute equals value) or "@attr" (the node when it has the attribute). Every child
// of a leading name is tried in order. Null when nothing matches.
TiXmlNode* SelectSingleNode(TiXmlNode* node, const char* path);
// Depth first, the node before its children: the first element whose attribute equals value.
TiXmlElement* SelectSingleNodeByAttribute(TiXmlNode* node, const char* name, const char* value);
TiXmlElement* SelectSingleNodeById(TiXmlNode* node, const char* value);
TiXmlElement* SelectSingleNodeByName(TiXmlNode* node, const char* value);
// Finds as above, replaces the found node's children by the formatted text (at most 1023
// characters). Returns the node or null.
TiXmlElement* ModifyNodeTextByAttribute(TiXmlNode* node, const char* name, const char* value, const char* format,
                                        va_list args);
TiXmlElement* ModifyNodeTextById(TiXmlNode* node, const char* value, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
TiXmlElement* ModifyNodeTextByName(TiXmlNode* node, const char* value, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Sets the text (at most 4095 characters) of the node at `path`; a CDATA text stays CDATA.
// Returns the node, or null (with a message) when the path finds nothing.
TiXmlNode* ModifyNodeTextBySingleNode(TiXmlNode* node, const char* path, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
TiXmlNode* ModifyNodeFixedTextBySingleNode(TiXmlNode* node, const char* path, const char* text);
// Text of the element at `path` (or of an attribute for a last step "@attr"); null when none.
const char* GetSingleNodeText(TiXmlElement* element, const char* path);
const char* GetSingleNodeTextById(TiXmlElement* element, const char* value);
// Text "first,second" and an "href" map link to the place.
int SetLocationNode(TiXmlElement* element, double first, double second);
// The document as text (TAB indentation, CR LF line ends), as it goes into a mail.
std::string xml_document_text(const TiXmlDocument* doc);
