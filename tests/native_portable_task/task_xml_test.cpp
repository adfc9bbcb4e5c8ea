// The start-up task's definition: escaping of the executable path and the fixed elements.
#include <gtest/gtest.h>

#include <string>

#include "portable/task_xml.h"

namespace {

TEST(XmlEscapeTest, FourCharactersBecomeEntitiesInOnePass) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"C:\\Program Files\\Wayfern\\Wayfern.exe", "C:\\Program Files\\Wayfern\\Wayfern.exe"},
      {"C:\\A&B\\W.exe", "C:\\A&amp;B\\W.exe"},
      {"<>\"", "&lt;&gt;&quot;"},
      {"it's", "it's"},        // the apostrophe stays
      {"&amp;", "&amp;amp;"},  // one pass: an entity in the input is escaped again
      {"\xc3\xa9&\xe2\x82\xac", "\xc3\xa9&amp;\xe2\x82\xac"},  // UTF-8 passes through
  };
  for (const Case& c : cases) EXPECT_EQ(wf_portable::XmlEscape(c.in), c.want) << c.in;
}

TEST(TaskXmlTest, RunsTheEscapedExecutableInTheBackgroundAtEveryLogon) {
  const std::string xml = wf_portable::TaskXml("C:\\Tools & More\\<W>.exe");
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n", 0), 0u);
  for (const char* part : {
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">",
           "<Description>Keeps Wayfern running so orvane can reach this computer.</Description>",
           "<LogonTrigger>\n      <Enabled>true</Enabled>",
           "<Principal id=\"Author\">\n      <GroupId>S-1-5-32-545</GroupId>\n      "
           "<RunLevel>HighestAvailable</RunLevel>",
           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
           "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
           "<Priority>4</Priority>",
           "<Actions Context=\"Author\">",
           "<Command>C:\\Tools &amp; More\\&lt;W&gt;.exe</Command>",
           "<Arguments>--background</Arguments>",
       }) {
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  }
  // Settings in their order.
  size_t at = 0;
  for (const char* element :
       {"MultipleInstancesPolicy", "DisallowStartIfOnBatteries", "StopIfGoingOnBatteries",
        "AllowHardTerminate", "StartWhenAvailable", "AllowStartOnDemand", "<Enabled>true", "Hidden",
        "ExecutionTimeLimit", "Priority"}) {
    const size_t next = xml.find(element, at);
    ASSERT_NE(next, std::string::npos) << element;
    at = next;
  }
}

}  // namespace
