/*
 * Cuts label constants out of two sources with a regular expression and compares them with the
 * values in protocol_labels. One source is the wizard page script from the embedded page table,
 * the other the Python service double read from the fakes directory. Whole maps are compared, so a
 * missing, extra or changed label fails the test.
 */
#include "access/protocol_labels.h"
#include "config/page_table.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace pelmora {
namespace {

// Every `const NAME = "text";` (JavaScript) or `NAME = "text"` (Python) at the start of a line.
std::map<std::string, std::string> literals(const std::string& source, const std::string& prefix) {
  std::map<std::string, std::string> out;
  // The value group admits neither a quote nor a backslash, so a literal with an escape does not
  // match and shows up as a missing label.
  const std::regex line("^" + prefix + "([A-Z_]+_LABEL) = \"([^\"\\\\]*)\";?$");
  std::istringstream in(source);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      EXPECT_FALSE(out.contains(m[1])) << m[1] << " is defined twice";
      out[m[1]] = m[2];
    }
  }
  return out;
}

TEST(ProtocolLabels, TheWizardPageAsEmbeddedAndTheServiceDoubleHoldTheShellsLabels) {
  const auto page = config::embedded_page_table().get("/wizard.js");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(literals(*page, "const "),
            (std::map<std::string, std::string>{
                {"REQUEST_LABEL", std::string(protocol_labels::REQUEST)},
                {"RESPONSE_LABEL", std::string(protocol_labels::RESPONSE)},
                {"PASSWORD_LABEL", std::string(protocol_labels::PASSWORD)},
            }));

  // If the file cannot be opened, the text stays empty and the comparison fails against an empty
  // map.
  std::ifstream in(std::string(PELMORA_FAKES_DIR) + "/wizard_service.py");
  std::stringstream fake;
  fake << in.rdbuf();
  EXPECT_EQ(literals(fake.str(), ""),
            (std::map<std::string, std::string>{
                {"REQUEST_LABEL", std::string(protocol_labels::REQUEST)},
                {"RESPONSE_LABEL", std::string(protocol_labels::RESPONSE)},
                {"QUICK_UNLOCK_LABEL", std::string(protocol_labels::QUICK_UNLOCK)},
                {"PASSWORD_LABEL", std::string(protocol_labels::PASSWORD)},
            }));
}

} // namespace
} // namespace pelmora
