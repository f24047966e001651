/*
 * Gives the process one scoped machine and turns off file and console output for all loggers.
 */
#include "fuzz/fuzz_support.h"

#include <easylogging++.h>

#include "testing/scoped_machine.h"

namespace qmz::fuzzing {

void SetUpProcess() {
  // Static: made on the first call and kept until exit.
  static winstandin::testing::ScopedMachine machine;
  el::Configurations configuration;
  configuration.setToDefault();
  configuration.setGlobally(el::ConfigurationType::ToFile, "false");
  configuration.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureAllLoggers(configuration);
  el::Loggers::setVerboseLevel(9);
}

}  // namespace qmz::fuzzing
