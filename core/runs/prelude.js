// The frame of the script API, in two steps. Its completion value is a function that takes the
// assertions factory (assertions.js) and makes everything that does not depend on a run's input:
// the helpers, the run's (still empty) records, `console`, the assertions, `pm` and the older
// globals exported collections still use, their functions reading the run's state only when
// called. It is called while the engine is made, ahead of the run, since an engine serves one
// run only. It returns `begin`, called once the engine has set the global `__input` to the run's
// state as JSON text, which binds that state and returns the closing function, whose JSON text
// is the run's output. No files, network or timers are offered.
(function prelude(makeAssertions) {
  'use strict';

  // Captured before the user's code runs: a script that replaces these built-ins must not
  // change how its own results are recorded and written.
  // Methods are bound to `call` here, so calling them later looks nothing up that the script
  // could have replaced (`Function.prototype.call` included).
  const uncurry = (method) => Function.prototype.bind.call(Function.prototype.call, method);
  const parseJson = JSON.parse;
  const stringify = JSON.stringify;
  const hasOwn = uncurry(Object.prototype.hasOwnProperty);
  const keysOf = Object.keys;
  const defineProperty = Object.defineProperty;
  const ownDescriptor = Object.getOwnPropertyDescriptor;
  const setPrototypeOf = Object.setPrototypeOf;
  const createObject = Object.create;
  const isArray = Array.isArray;
  const toText = String;
  const global = globalThis;

  const kMaxLogLines = 500;    // later console lines are dropped
  const kMaxLogChars = 4000;   // UTF-16 code units kept of one console line

  // Plain assignment would run the `__proto__` setter for a variable of that name, and a
  // setter the script put on a prototype; the descriptor has no prototype, so an inherited
  // `get` or `set` cannot change its meaning either.
  const put = (object, name, value) =>
    defineProperty(object, name,
                   {__proto__: null, value, writable: true, enumerable: true, configurable: true});

  // A list no prototype reaches: nothing on Array.prototype takes part in filling it.
  const bareList = () => setPrototypeOf([], null);

  // A copy of the run's own records made of own data properties only, every object and array
  // without a prototype, so whatever the script put on the built-in prototypes (`toJSON`,
  // getters, setters) plays no part when the output is written.
  function detached(value) {
    if (value === null || typeof value !== 'object') return value;
    const copy = isArray(value) ? bareList() : createObject(null);
    const names = keysOf(value);
    for (let i = 0; i < names.length; i++) {
      const field = ownDescriptor(value, names[i]);
      if (field !== undefined && hasOwn(field, 'value')) put(copy, names[i], detached(field.value));
    }
    return copy;
  }

  const testList = bareList();
  const logList = bareList();

  // Objects and arrays keep their JSON text; everything else its string conversion.
  function stored(value) {
    return value !== null && typeof value === 'object' ? stringify(value) : toText(value);
  }

  // How values show in console lines and assertion messages. A value without a JSON text
  // (a function) gives undefined: nothing in a console line, "undefined" in a message.
  function display(value) {
    if (typeof value === 'string') return value;
    if (value === undefined) return 'undefined';
    try {
      return stringify(value);
    } catch (e) {
      return toText(value);
    }
  }

  function record(test) {
    put(testList, testList.length, test);
  }

  function unsupported(label) {
    return new Error(label + ' is not supported by Kestov yet');
  }

  function log(...parts) {
    if (logList.length >= kMaxLogLines) return;
    let line = parts.map(display).join(' ');
    if (line.length > kMaxLogChars) line = line.slice(0, kMaxLogChars);
    put(logList, logList.length, line);
  }
  global.console = {log, info: log, warn: log, error: log, debug: log};

  const assertions = makeAssertions({display, parseJson, record});

  const thrower = (label) => () => {
    throw unsupported(label);
  };

  // The run's state, set by `begin`. Everything below that reads it is made ahead with the
  // engine, so a run only parses its input and binds these; nothing reaches them before then.
  let state = null;
  let locals = null;
  let request = null;
  let answer = null;
  // Whether the script reached the request through pm.request; nothing else leads to it. Most
  // scripts never do, and the closing function then hands back null for it: the engine keeps
  // the request it gave instead of reading it back from JSON.
  let reached = false;
  const changes = {environment: {}, globals: {}};
  const legacyTests = {};

  // The layers a reference can name, later ones winning; rebuilt on every use.
  function merged() {
    const view = {};
    for (const layer of [state.globals, state.environment, state.data, locals]) {
      for (const name of keysOf(layer)) put(view, name, layer[name]);
    }
    return view;
  }

  function fill(text) {
    return toText(text).replace(/\{\{([^{}]*)\}\}/g, (whole, inner) => {
      const view = merged();
      const name = inner.trim();
      return hasOwn(view, name) ? stored(view[name]) : whole;
    });
  }

  // One side of the run's state ("environment" or "globals"), its changes recorded.
  function scope(side) {
    return {
      get: (name) => (hasOwn(state[side], name) ? state[side][name] : undefined),
      has: (name) => hasOwn(state[side], name),
      set(name, value) {
        const text = stored(value);
        put(state[side], name, text);
        put(changes[side], name, text);
      },
      unset(name) {
        delete state[side][name];
        put(changes[side], name, null);
      },
      clear() {
        const values = state[side];
        for (const name of keysOf(values)) {
          delete values[name];
          put(changes[side], name, null);
        }
      },
      toObject: () => Object.assign({}, state[side]),
      replaceIn: fill,
    };
  }

  const variables = {
    get(name) {
      const view = merged();
      return hasOwn(view, name) ? view[name] : undefined;
    },
    has: (name) => hasOwn(merged(), name),
    set: (name, value) => put(locals, name, stored(value)),
    unset(name) {
      delete locals[name];
    },
    toObject: merged,
    replaceIn: fill,
  };

  // One record of the run's state ("cookies" or "data"), read only.
  function readOnlyMap(part) {
    return {
      get: (name) => (hasOwn(state[part], name) ? state[part][name] : undefined),
      has: (name) => hasOwn(state[part], name),
      toObject: () => Object.assign({}, state[part]),
    };
  }

  function headerList() {
    const matches = (entry, name) =>
      entry.enabled !== false && toText(entry.key).toLowerCase() === toText(name).toLowerCase();
    const entryOf = (header, value) =>
      header !== null && typeof header === 'object'
        ? {key: toText(header.key), value: stored(header.value), enabled: true}
        : {key: toText(header), value: stored(value), enabled: true};
    return {
      get(name) {
        reached = true;
        const found = request.headers.find((entry) => matches(entry, name));
        return found === undefined ? undefined : found.value;
      },
      has: (name) => {
        reached = true;
        return request.headers.some((entry) => matches(entry, name));
      },
      add(header, value) {
        reached = true;
        request.headers.push(entryOf(header, value));
      },
      upsert(header, value) {
        reached = true;
        const list = request.headers;
        const entry = entryOf(header, value);
        const at = list.findIndex((old) => matches(old, entry.key));
        if (at < 0) list.push(entry);
        else list[at] = entry;
      },
      remove(name) {
        reached = true;
        const list = request.headers;
        for (let i = list.length - 1; i >= 0; i--) {
          if (matches(list[i], name)) list.splice(i, 1);
        }
      },
      toObject() {
        reached = true;
        const object = {};
        for (const entry of request.headers) {
          if (entry.enabled !== false) put(object, toText(entry.key), entry.value);
        }
        return object;
      },
    };
  }

  const requestEditor = {
    get method() {
      reached = true;
      return request.method;
    },
    set method(value) {
      reached = true;
      request.method = toText(value);
    },
    get url() {
      reached = true;
      return request.url;
    },
    set url(value) {
      reached = true;
      request.url = toText(value);
    },
    headers: headerList(),
    body: {
      get raw() {
        reached = true;
        return request.body === undefined || request.body === null ? '' : request.body;
      },
      set raw(value) {
        reached = true;
        request.body = stored(value);
      },
      toString() {
        reached = true;
        return request.body === undefined || request.body === null ? '' : request.body;
      },
    },
  };

  function responseReader() {
    const pairs = answer.headers;
    const first = (name) =>
      pairs.find((pair) => toText(pair[0]).toLowerCase() === toText(name).toLowerCase());
    const reader = {
      __response: true,
      code: answer.status,
      status: answer.status_text,
      responseTime: answer.time_ms,
      responseSize: answer.size_bytes,
      headers: {
        get(name) {
          const pair = first(name);
          return pair === undefined ? undefined : pair[1];
        },
        has: (name) => first(name) !== undefined,
        toObject() {
          const object = {};
          for (const pair of pairs) put(object, toText(pair[0]), pair[1]);
          return object;
        },
      },
      text: () => answer.body,
      json: () => parseJson(answer.body),
    };
    defineProperty(reader, 'to', {get: () => assertions.expect(reader).to, enumerable: false});
    return reader;
  }

  const environment = scope('environment');
  const globals = scope('globals');
  const cookies = readOnlyMap('cookies');
  cookies.jar = thrower('pm.cookies.jar()');

  // The globals a run sets keep the order they had when all were set at its start: the input's
  // two first, as the engine sets them, then pm and the older globals.
  global.__input = undefined;
  global.__body = undefined;
  const pm = {
    test: assertions.test,
    expect: assertions.expect,
    environment,
    globals,
    collectionVariables: globals,
    variables,
    iterationData: readOnlyMap('data'),
    request: requestEditor,
    response: undefined,
    info: undefined,
    sendRequest: thrower('pm.sendRequest'),
    execution: {setNextRequest: thrower('setNextRequest')},
    cookies,
    visualizer: {set() {}},
  };
  global.pm = pm;
  global.tests = legacyTests;
  global.postman = {
    setEnvironmentVariable: environment.set,
    getEnvironmentVariable: environment.get,
    clearEnvironmentVariable: environment.unset,
    setGlobalVariable: globals.set,
    getGlobalVariable: globals.get,
    clearGlobalVariable: globals.unset,
    setNextRequest: thrower('setNextRequest'),
  };
  const requireThrower = thrower('require()');
  const cryptoThrower = thrower('CryptoJS');

  function closing() {
    for (const name of keysOf(legacyTests)) {
      record(legacyTests[name] ? {name, passed: true}
                               : {name, passed: false, error: 'was false'});
    }
    return stringify(detached({
      request: reached ? request : null,
      variables: locals,
      changes,
      tests: testList,
      logs: logList,
    }));
  }

  return function begin() {
    state = parseJson(__input);
    if (typeof __body !== 'string') {
      delete global.__body;
    } else if (state.response !== null) {
      state.response.body = __body;
    }
    locals = state.variables;
    request = state.request;
    if (request.headers === undefined || request.headers === null) request.headers = [];
    // A timeout past what a number holds exactly counts as reached, since the request handed
    // back has the rounded one.
    const settings = request.settings;
    reached = settings !== null && typeof settings === 'object' &&
              settings.timeout_ms > Number.MAX_SAFE_INTEGER;
    answer = state.response;
    environment.name = state.env_name;
    pm.response = answer === null ? undefined : responseReader();
    pm.info = state.info;
    if (answer !== null) {
      global.responseBody = answer.body;
      global.responseCode = {code: answer.status, name: answer.status_text};
      global.responseTime = answer.time_ms;
    }
    global.require = requireThrower;
    defineProperty(global, 'CryptoJS', {get: cryptoThrower, configurable: true});
    return closing;
  };
})
