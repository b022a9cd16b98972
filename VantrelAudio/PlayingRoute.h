#pragma once
// PlayingRoute: what the routing model needs of a live route. AppRoute is
// the one conformer; tests give the model their own. Routes are compared by
// identity. Main thread.
//
// It lives in the engine, beside AppRoute, so that the application's routing
// model can hold app routes without the engine knowing the model.

class PlayingRoute {
public:
    virtual ~PlayingRoute() = default;
    /// Capturing, or waiting for its application to play again.
    virtual bool isRunning() const = 0;
    /// The route's audio has finished ramping to a gain of exactly 1.0.
    virtual bool hasRenderedUnityGain() const = 0;
    virtual void setGain(float gain) = 0;
    /// Tears the route down; it never runs again.
    virtual void stop() = 0;
};
