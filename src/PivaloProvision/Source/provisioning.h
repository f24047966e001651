// The provisioning of an installation folder: what the service reads to serve TLS, made fresh for this
// machine, and its removal.
#pragma once

#include <juce_core/juce_core.h>

namespace qmz {

// Makes a new pass phrase, key and certificate and puts "server_key.pem" (LocalSystem and Administrators
// only), "server_crt.pem" and the protected pass phrase in place together; on a failure, after one log line,
// leaves the earlier files and value as they were and returns false.
bool Provision(const juce::File& folder);

// Deletes both files and the key of the pass phrase; what is missing already is no failure.
bool RemoveProvisioning(const juce::File& folder);

}  // namespace qmz
