// KML track document: checked by xmllint (well-formedness and XPath counts), the conversion
// examples, and the XML path functions.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kml_data.h"
#include "temp_root.h"
#include "tramo_test_util.h"
#include "xml_path.h"

namespace {
struct Frame {
    unsigned char rec[117] = {0};
    template <typename T>
    void put(int offset, T v) {
        // Copies bytes instead of storing through a cast pointer, because offsets such as 17 are
        // not aligned for their type. T sets the width: put<int16_t> writes two bytes even when it
        // is handed an int. The offset plus that width must stay within the 117 bytes.
        memcpy(rec + offset, &v, sizeof v);
    }
    // The result points into this object, so the Frame has to outlive every use of the pointer.
    const st_FRAME_INFO_V4* get() const { return reinterpret_cast<const st_FRAME_INFO_V4*>(rec); }
};

// Builds a record at the fixed byte offsets that st_FRAME_INFO_V4 is read with; a change to that
// layout has to be repeated here. Positions are degrees and minutes run together, so 3730.5 means
// 37 degrees 30.5 minutes. Fields not written here stay zero.
Frame make_frame(uint32_t t, double lat, double lon, int16_t speed, int16_t alt, int16_t course, int16_t gx = 0,
                 int16_t gy = 0, int16_t gz = 1000) {
    Frame f;
    f.put<uint32_t>(0, 0xE1EF00AAu);
    f.rec[8] = 1;
    f.put<uint32_t>(17, t);
    f.put<double>(46, lat);
    f.put<double>(54, lon);
    f.put<int16_t>(62, speed);
    f.put<int16_t>(64, alt);
    f.put<int16_t>(66, course);
    f.put<int16_t>(84, gx);
    f.put<int16_t>(86, gy);
    f.put<int16_t>(88, gz);
    return f;
}

struct KmlTest : ::testing::Test {
    TempRoot root;
    void SetUp() override {
        // The expected date strings are in UTC, and tzset() makes the C library take up the
        // changed TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        // The folder name starts with the vehicle id, which other tests leave in the environment.
        unsetenv("VEHICLE_ID");
    }
    // Writes the document and returns what xmllint says of an XPath expression ("" for none:
    // then only well-formedness is checked). `status` gets xmllint's exit status.
    std::string lint(const std::string& text, const std::string& xpath, int* status) {
        std::string path = root.host("/tmp/track.kml");
        root.write("/tmp/track.kml", text);
        std::string cmd = "xmllint --noout " + shell_quote(path) + " 2>&1";
        // Error output is joined to the result, so a failed check carries xmllint's reason into
        // the test message. The expression is quoted because it holds quotes and brackets the
        // shell would otherwise interpret.
        if (!xpath.empty()) cmd = "xmllint --xpath " + shell_quote(xpath) + " " + shell_quote(path) + " 2>&1";
        std::string out = run_command(cmd, status);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    // Matches on local-name() because an unprefixed name in XPath 1.0 finds only elements in no
    // namespace. The number comes back as text, so callers compare it with "4", not 4.
    std::string count(const std::string& text, const std::string& local_name) {
        int st = -1;
        std::string r = lint(text, "count(//*[local-name()='" + local_name + "'])", &st);
        EXPECT_EQ(st, 0) << r;
        return r;
    }
};

// Counts points by their separators: the routes put one space after each point, the last included,
// so "1,2,3 4,5,6 " gives 2. A null pointer, as read from a route without text, counts as 0.
int entries(const char* coords) {
    int n = 0;
    for (const char* p = coords ? coords : ""; *p; ++p) n += *p == ' ';
    return n;
}
}  // namespace

TEST(KmlUnits, ConversionExamples) {
    // Whole hundreds are degrees and the rest is minutes: 3730.5 gives 37 + 30.5 / 60 = 37.508333.
    // The sign applies to the whole value, so -12230.0 gives -(122 + 30 / 60) = -122.5.
    EXPECT_NEAR(nmea_to_degrees(3730.5), 37.508333333, 1e-9);
    EXPECT_DOUBLE_EQ(nmea_to_degrees(-12230.0), -122.5);
    EXPECT_DOUBLE_EQ(nmea_to_degrees(0.0), 0.0);
    EXPECT_NEAR(nmea_to_degrees(-17959.99), -179.9998333, 1e-6);
    // Values a damaged recording can hold: no position rather than an undefined conversion.
    const double damaged[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 18000.01, -3e9};
    // 18000.01 lies just past 180 degrees and must give 0, while -17959.99 above is still a
    // position.
    for (double v : damaged) EXPECT_EQ(nmea_to_degrees(v), 0.0) << v;
    struct {
        int in, miles, speed, alt;
    } cases[] = {{100, 1, 62, 328}, {1, 1, 1, 3}, {10, 1, 6, 33}, {0, 1, 0, 0}, {100, 0, 100, 100}};
    // Results are rounded, not cut off: 1 km/h is 0.62 mph and gives 1, and 10 m is 32.8 feet and
    // gives 33. With miles at 0 the value passes through unchanged.
    for (auto& c : cases) {
        EXPECT_EQ(speed_to_unit(c.in, c.miles), c.speed) << c.in;
        EXPECT_EQ(altitude_to_unit(c.in, c.miles), c.alt) << c.in;
    }
}

TEST_F(KmlTest, TwoFramesMakeAValidTrack) {
    // The id holds markup characters, so the document is well-formed only if they are escaped on
    // the way in.
    setenv("VEHICLE_ID", "V-12 <&>", 1);
    kml_data kml;
    ASSERT_EQ(kml_data_init(&kml, 0), 0);
    const uint32_t t0 = 1704189600;  // Tue, 02 Jan 2024 10:00:00 UTC
    Frame a = make_frame(t0, 3730.5, 12700.6, 80, 35, 270, 120, -250, 1500);
    Frame b = make_frame(t0 + 5, 3730.6, 12700.9, 95, 36, 90);
    ASSERT_EQ(kml_data_append(&kml, a.get()), 0);
    ASSERT_EQ(kml_data_append(&kml, b.get()), 0);
    EXPECT_EQ(kml.first_time, (int32_t)t0);
    EXPECT_EQ(kml.last_time, (int32_t)t0 + 5);
    ASSERT_EQ(kml_data_close(&kml), 0);
    std::string text = xml_document_text(kml_data_get_doc(&kml));

    int st = -1;
    std::string out = lint(text, "", &st);
    EXPECT_EQ(st, 0) << out << text;
    EXPECT_EQ(count(text, "Placemark"), "4");  // two frames and two routes
    EXPECT_EQ(count(text, "FlyTo"), "2");
    // xmllint decodes entities before it prints, so the id is expected in its raw form. The
    // bracketed range runs from the first frame's time to the last one's.
    EXPECT_EQ(lint(text, "string(/*[local-name()='kml']/*[local-name()='Folder']/*[local-name()='Folder']/*[local-name()='name'])", &st),
              "V-12 <&>(Tue, 02 Jan 2024 10:00:00 - Tue, 02 Jan 2024 10:00:05)");

    TiXmlDocument* doc = kml_data_get_doc(&kml);
    TiXmlNode* points = SelectSingleNode(doc, "kml/Folder/Folder");
    ASSERT_NE(points, nullptr);
    TiXmlElement* first = points->FirstChildElement("Placemark");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(GetSingleNodeText(first, "LookAt/latitude"), "37.508333");
    EXPECT_STREQ(GetSingleNodeText(first, "LookAt/longitude"), "127.010000");
    // The view heading runs from above -180 to 180, so course 270 becomes 270 - 360 = -90. The
    // icon heading is the course less 180, here 270 - 180 = 90.
    EXPECT_STREQ(GetSingleNodeText(first, "LookAt/heading"), "-90");
    EXPECT_STREQ(GetSingleNodeText(first, "Style/IconStyle/heading"), "90");
    // Longitude comes first here, the reverse of the usual spoken order. The point's height stays
    // 0 although the frame has altitude 35; that value appears in the description and in the car
    // route.
    EXPECT_STREQ(GetSingleNodeText(first, "Point/coordinates"), "127.010000,37.508333,0.000000");
    TiXmlNode* desc = first->FirstChildElement("description")->FirstChild();
    ASSERT_NE(desc, nullptr);
    ASSERT_NE(desc->ToText(), nullptr);
    // The description carries HTML tags, so it must be a CDATA section; as plain text the tags
    // would be escaped.
    EXPECT_TRUE(desc->ToText()->CDATA());
    // The sensor values are shown in thousandths: 120 reads 0.12 and -250 reads -0.25. For z, 1500
    // reads 0.50, which fits 1000 being taken off first.
    EXPECT_STREQ(desc->Value(),
                 "TIME&nbsp;:&nbsp;Tue, 02 Jan 2024 10:00:00<BR>Speed&nbsp;:&nbsp;80&nbsp;km/h&nbsp;&nbsp;<BR>"
                 "Altitude&nbsp;:&nbsp;35&nbsp;m<BR>GSensorX&nbsp;:&nbsp;0.12<BR>GSensorY&nbsp;:&nbsp;-0.25<BR>"
                 "GSensorZ&nbsp;:&nbsp;0.50");
    TiXmlElement* second = first->NextSiblingElement("Placemark");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(GetSingleNodeText(second, "LookAt/heading"), "90");
    EXPECT_STREQ(GetSingleNodeText(second, "Style/IconStyle/heading"), "-90");
    // The inner folder holds frame marks only; the two routes are children of the outer folder.
    EXPECT_EQ(second->NextSiblingElement("Placemark"), nullptr);

    TiXmlNode* car = SelectSingleNode(doc, "kml/Folder/Placemark/@id=CarRoute");
    TiXmlNode* speed = SelectSingleNode(doc, "kml/Folder/Placemark/@id=SpeedRoute");
    ASSERT_NE(car, nullptr);
    ASSERT_NE(speed, nullptr);
    const char* car_coords = GetSingleNodeText(car->ToElement(), "LineString/coordinates");
    const char* speed_coords = GetSingleNodeText(speed->ToElement(), "LineString/coordinates");
    EXPECT_EQ(entries(car_coords), 2);
    EXPECT_EQ(entries(speed_coords), 2);
    // rfind with position 0 tests for a prefix. The third number of each point is the speed in
    // this route (80, then 95) and the altitude in the car route (35).
    EXPECT_EQ(std::string(speed_coords).rfind("127.010000,37.508333,80.000000 127.015000,37.510000,95.000000", 0), 0u);
    EXPECT_EQ(std::string(car_coords).rfind("127.010000,37.508333,35.000000 ", 0), 0u);
    EXPECT_EQ(text.find("sample"), std::string::npos);  // no template value left
    kml_data_destroy(&kml);
    unsetenv("VEHICLE_ID");
}

TEST_F(KmlTest, CourseAndUnitsInPlacemarks) {
    struct {
        int16_t course;
        const char* look;
        const char* icon;
    } cases[] = {{270, "-90", "90"}, {90, "90", "-90"}, {0, "0", "-180"}, {180, "180", "0"}, {360, "0", "-180"}};
    // Course 360 must act like 0, giving 0 and -180, and 180 must stay 180 instead of turning into
    // -180.
    for (auto& c : cases) {
        kml_data kml;
        // The second argument selects miles and feet, so speed 100 reads 62 mile/h and altitude 10
        // reads 33 feet.
        ASSERT_EQ(kml_data_init(&kml, 1), 0);
        Frame f = make_frame(1704189600, 3730.5, 12700.6, 100, 10, c.course);
        kml_data_append(&kml, f.get());
        kml_data_close(&kml);
        TiXmlElement* mark = SelectSingleNode(kml_data_get_doc(&kml), "kml/Folder/Folder/Placemark")->ToElement();
        EXPECT_STREQ(GetSingleNodeText(mark, "LookAt/heading"), c.look) << c.course;
        EXPECT_STREQ(GetSingleNodeText(mark, "Style/IconStyle/heading"), c.icon) << c.course;
        const char* desc = mark->FirstChildElement("description")->FirstChild()->Value();
        EXPECT_NE(strstr(desc, "Speed&nbsp;:&nbsp;62&nbsp;mile/h"), nullptr) << desc;
        EXPECT_NE(strstr(desc, "Altitude&nbsp;:&nbsp;33&nbsp;feet"), nullptr) << desc;
        kml_data_destroy(&kml);
    }
}

TEST_F(KmlTest, EmptyAndLongTracks) {
    kml_data kml;
    ASSERT_EQ(kml_data_init(&kml, 0), 0);
    kml_data_close(&kml);
    std::string text = xml_document_text(kml_data_get_doc(&kml));
    int st = -1;
    lint(text, "", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(count(text, "Placemark"), "2");  // the routes only
    EXPECT_EQ(count(text, "FlyTo"), "0");
    // With no frame to narrow it, the range shows its starting bounds: the largest 32-bit time as
    // the first and 0 as the last. No vehicle id is set, so the name begins at the bracket.
    EXPECT_EQ(lint(text, "string(//*[local-name()='Folder']/*[local-name()='Folder']/*[local-name()='name'])", &st),
              "(Tue, 19 Jan 2038 03:14:07 - Thu, 01 Jan 1970 00:00:00)");
    TiXmlElement* car = SelectSingleNodeById(kml_data_get_doc(&kml), "CarRoute");
    // A route without points has no text node at all, which reads as null and not as an empty
    // string.
    EXPECT_EQ(GetSingleNodeText(car, "LineString/coordinates"), nullptr);
    kml_data_destroy(&kml);

    // A long clip: the route buffers grow and keep every point.
    ASSERT_EQ(kml_data_init(&kml, 0), 0);
    // The ranges cover negative altitudes (from -20), western longitudes and each course from 0 to
    // 360. The added minutes stay below 0.4, so no position crosses into the next degree.
    for (int i = 0; i < 400; i++) {
        Frame f = make_frame(1704189600 + (uint32_t)i, 3730.5 + i * 0.001, -12230.0 - i * 0.001, (int16_t)(i % 130),
                             (int16_t)(i - 20), (int16_t)(i % 361));
        kml_data_append(&kml, f.get());
    }
    // A point takes about 31 characters, so 400 of them need some 12,400 bytes, well over 4096.
    // The check has to come before the close, which frees the buffer and sets its capacity to 0.
    EXPECT_GT(kml.speed_route_cap, 4096);
    kml_data_close(&kml);
    EXPECT_EQ(kml.speed_route, nullptr);
    EXPECT_EQ(kml.speed_route_cap, 0);
    text = xml_document_text(kml_data_get_doc(&kml));
    EXPECT_EQ(count(text, "Placemark"), "402");
    EXPECT_EQ(count(text, "FlyTo"), "400");
    TiXmlElement* speed = SelectSingleNodeById(kml_data_get_doc(&kml), "SpeedRoute");
    EXPECT_EQ(entries(GetSingleNodeText(speed, "LineString/coordinates")), 400);
    kml_data_destroy(&kml);
}

TEST(XmlPath, SelectModifyAndRead) {
    TiXmlDocument doc;
    doc.Parse("<a><b id='x'><c>1</c></b><b id='y' name='n'><c>2</c><c>3</c></b><d href='h'/></a>", nullptr,
              TIXML_ENCODING_UTF8);
    ASSERT_FALSE(doc.Error());
    // A final @id=y picks the element whose attribute has that value, so the search must pass over
    // the first b.
    TiXmlNode* y = SelectSingleNode(&doc, "a/b/@id=y");
    ASSERT_NE(y, nullptr);
    EXPECT_STREQ(y->ToElement()->Attribute("id"), "y");
    EXPECT_EQ(SelectSingleNode(&doc, "a/b/@id=z"), nullptr);
    // An attribute without a value asks only that it exists, and the result is the element that
    // carries it.
    EXPECT_EQ(SelectSingleNode(&doc, "a/d/@href"), SelectSingleNode(&doc, "a/d"));
    EXPECT_EQ(SelectSingleNode(&doc, "a/q"), nullptr);
    EXPECT_EQ(SelectSingleNodeByName(&doc, "n"), y);

    TiXmlElement* a = doc.FirstChildElement("a");
    EXPECT_STREQ(GetSingleNodeText(a, "b/c"), "1");
    EXPECT_STREQ(GetSingleNodeText(a, "b/@id=y"), nullptr);  // y holds elements, no text
    // For text, a bare attribute gives the attribute's value. The first b has no name, so the
    // answer must come from the second.
    EXPECT_STREQ(GetSingleNodeText(a, "b/@name"), "n");
    EXPECT_STREQ(GetSingleNodeText(a, "d/@href"), "h");
    EXPECT_EQ(GetSingleNodeText(a, "x/c"), nullptr);

    // A null text is stored as the literal "(null)", so the call still succeeds.
    EXPECT_NE(ModifyNodeFixedTextBySingleNode(&doc, "a/b/c", nullptr), nullptr);
    EXPECT_STREQ(GetSingleNodeText(a, "b/c"), "(null)");
    EXPECT_NE(ModifyNodeTextById(&doc, "x", "v=%d", 7), nullptr);
    EXPECT_STREQ(GetSingleNodeTextById(a, "x"), "v=7");
    // A target that does not exist gives null; nothing is created for it.
    EXPECT_EQ(ModifyNodeTextById(&doc, "none", "v"), nullptr);
    EXPECT_EQ(ModifyNodeTextBySingleNode(&doc, "a/missing", "%d", 1), nullptr);

    TiXmlElement* d = a->FirstChildElement("d");
    // Sets both the element's text and its link. The old href "h" is replaced, and the link joins
    // the two coordinates with a plus sign where the text has a comma.
    EXPECT_EQ(SetLocationNode(d, 37.5, -122.25), 0);
    EXPECT_STREQ(d->GetText(), "37.500000,-122.250000");
    EXPECT_EQ(std::string(d->Attribute("href")),
              std::string(KML_MAP_SERVICE) + "/maps?z=15&t=m&q=loc:37.500000+-122.250000");
}
