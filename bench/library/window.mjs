// What the real-window benchmarks share: the moment an answer reaches the page, the frame rate of a
// still window, and the median of a set of runs.

/** A script marking in window.__benchAnswer when the bridge settles a call whose answer holds an array `field`. */
export function answerShim(field) {
  return `
    const bridge = window.__velmoraBridge;
    const settle = bridge.settle.bind(bridge);
    bridge.settle = (id, ok, value) => {
      if (ok && value && Array.isArray(value[${JSON.stringify(field)}])) window.__benchAnswer = performance.now();
      return settle(id, ok, value);
    };`;
}

/** The frame rate the machine gives the page at all, counted over 3 s with the window left still. */
export function stillFrameRate(app) {
  return app.driver.executeAsyncScript(`
    const done = arguments[0];
    let frames = 0;
    const start = performance.now();
    (function step(now) {
      frames++;
      if (now - start < 3000) requestAnimationFrame(step);
      else done((frames - 1) / ((now - start) / 1000));
    })(start);`);
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
