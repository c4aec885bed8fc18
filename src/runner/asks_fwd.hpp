#pragma once
// The runner's questions to the areas above it (runner/asks.hpp), for headers that only pass them on.
namespace molvane::runner {

class Asks;
// Asks that no one answers: every feature they serve is off.
const Asks& no_asks();

}  // namespace molvane::runner
