// The testing half of the script API: `pm.test`, the `pm.expect` assertion chains (with the
// response assertions behind `pm.response.to`) and a JSON Schema checker. Its completion value
// is a factory the prelude calls with its helpers. Two rules hold throughout: an unknown word in
// a chain throws, so a typo cannot pass; a schema keyword that would restrict values but is not
// implemented is refused, so a schema cannot pass by being ignored.
(function assertions(kit) {
  'use strict';

  const {display, parseJson, record} = kit;
  const hasOwnProperty = Object.prototype.hasOwnProperty;
  const hasOwn = (object, name) => hasOwnProperty.call(object, name);
  const keysOf = Object.keys;
  const toText = String;

  const kMaxSchemaErrors = 10;  // a check stops adding once the list holds this many
  const kMaxSchemaDepth = 60;   // deeper means a reference loop or a pathological value

  function typeName(value) {
    if (value === null) return 'null';
    if (Array.isArray(value)) return 'array';
    return typeof value;
  }

  function deepEqual(a, b) {
    if (Object.is(a, b) || a === b) return true;
    if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
    if (Array.isArray(a) !== Array.isArray(b)) return false;
    const keys = keysOf(a);
    if (keys.length !== keysOf(b).length) return false;
    return keys.every((key) => hasOwn(b, key) && deepEqual(a[key], b[key]));
  }

  // "a.b[0].c" style paths; a leading "[0]" addresses the first element of an array value.
  function lookup(value, path) {
    const parts = toText(path).replace(/\[(\d+)\]/g, '.$1').split('.');
    if (parts.length > 1 && parts[0] === '' && toText(path).startsWith('[')) parts.shift();
    let current = value;
    for (const part of parts) {
      if (current === null || current === undefined || !(part in Object(current))) {
        return {found: false};
      }
      current = current[part];
    }
    return {found: true, value: current};
  }

  const isResponse = (value) =>
    value !== null && typeof value === 'object' && value.__response === true;

  function needsResponse(actual) {
    if (!isResponse(actual)) throw new Error('this assertion needs pm.response');
  }

  function bodyJson(actual) {
    if (!isResponse(actual)) return {ok: false};
    try {
      return {ok: true, value: parseJson(actual.text())};
    } catch (e) {
      return {ok: false};
    }
  }

  // ---- JSON Schema ----

  const kKnownKeywords = new Set([
    'type', 'properties', 'required', 'additionalProperties', 'items', 'enum', 'const',
    'minimum', 'maximum', 'exclusiveMinimum', 'exclusiveMaximum', 'multipleOf', 'minLength',
    'maxLength', 'pattern', 'minItems', 'maxItems', 'uniqueItems', 'minProperties',
    'maxProperties', 'anyOf', 'oneOf', 'allOf', 'not', '$ref', 'nullable', 'format', '$schema',
    '$id', 'title', 'description', 'default', 'examples', 'example', 'definitions', '$defs',
    '$comment', 'readOnly', 'writeOnly', 'deprecated',
  ]);

  function resolve(root, ref) {
    if (typeof ref !== 'string' || !ref.startsWith('#')) {
      throw new Error('only $ref inside the schema is supported');
    }
    const parts = ref.slice(1).split('/').filter((part) => part !== '')
        .map((part) => part.replace(/~1/g, '/').replace(/~0/g, '~'));
    let node = root;
    for (const part of parts) {
      if (node === null || typeof node !== 'object' || !hasOwn(node, part)) {
        throw new Error('$ref ' + ref + ' is missing');
      }
      node = node[part];
    }
    return node;
  }

  function checkNumber(value, schema, add) {
    const isNumber = (bound) => typeof bound === 'number';
    // The older boolean form of the exclusive bounds turns minimum and maximum exclusive.
    if (isNumber(schema.minimum)) {
      if (schema.exclusiveMinimum === true) {
        if (value <= schema.minimum) add('is not above ' + schema.minimum);
      } else if (value < schema.minimum) {
        add('is below ' + schema.minimum);
      }
    }
    if (isNumber(schema.maximum)) {
      if (schema.exclusiveMaximum === true) {
        if (value >= schema.maximum) add('is not below ' + schema.maximum);
      } else if (value > schema.maximum) {
        add('is above ' + schema.maximum);
      }
    }
    if (isNumber(schema.exclusiveMinimum) && value <= schema.exclusiveMinimum) {
      add('is not above ' + schema.exclusiveMinimum);
    }
    if (isNumber(schema.exclusiveMaximum) && value >= schema.exclusiveMaximum) {
      add('is not below ' + schema.exclusiveMaximum);
    }
    if (isNumber(schema.multipleOf)) {
      const quotient = value / schema.multipleOf;
      if (Math.abs(quotient - Math.round(quotient)) > 1e-9) {
        add('is not a multiple of ' + schema.multipleOf);
      }
    }
  }

  function checkString(value, schema, add) {
    const length = [...value].length;  // code points, not UTF-16 units
    if (hasOwn(schema, 'minLength') && length < schema.minLength) {
      add('is shorter than ' + schema.minLength);
    }
    if (hasOwn(schema, 'maxLength') && length > schema.maxLength) {
      add('is longer than ' + schema.maxLength);
    }
    if (hasOwn(schema, 'pattern') && !new RegExp(schema.pattern).test(value)) {
      add('does not match ' + schema.pattern);
    }
  }

  function checkArray(value, schema, add, nested) {
    if (hasOwn(schema, 'minItems') && value.length < schema.minItems) {
      add('has fewer than ' + schema.minItems + ' items');
    }
    if (hasOwn(schema, 'maxItems') && value.length > schema.maxItems) {
      add('has more than ' + schema.maxItems + ' items');
    }
    if (schema.uniqueItems) {
      const duplicate = value.some((item, i) => value.some((other, j) => j > i && deepEqual(item, other)));
      if (duplicate) add('has duplicate items');
    }
    if (hasOwn(schema, 'items')) {
      const items = schema.items;
      value.forEach((item, i) => {
        if (!Array.isArray(items)) nested(item, items, '[' + i + ']');
        else if (i < items.length) nested(item, items[i], '[' + i + ']');
      });
    }
  }

  function checkObject(value, schema, add, nested) {
    if (Array.isArray(schema.required)) {
      for (const name of schema.required) {
        if (!hasOwn(value, name)) add('is missing `' + name + '`');
      }
    }
    const count = keysOf(value).length;
    if (hasOwn(schema, 'minProperties') && count < schema.minProperties) {
      add('has too few properties');
    }
    if (hasOwn(schema, 'maxProperties') && count > schema.maxProperties) {
      add('has too many properties');
    }
    const properties = schema.properties;
    const extra = schema.additionalProperties;
    for (const name of keysOf(value)) {
      if (properties !== null && typeof properties === 'object' && hasOwn(properties, name)) {
        nested(value[name], properties[name], '.' + name);
      } else if (extra === false) {
        add('has an unexpected `' + name + '`');
      } else if (extra !== undefined) {
        nested(value[name], extra, '.' + name);
      }
    }
  }

  function checkSchema(value, schema, root, at, depth, errors) {
    if (errors.length >= kMaxSchemaErrors) return;
    if (schema === true) return;
    if (schema === false) {
      errors.push(at + ' is not allowed');
      return;
    }
    if (schema === null || typeof schema !== 'object' || Array.isArray(schema)) {
      throw new Error('the schema is not an object');
    }
    if (depth > kMaxSchemaDepth) throw new Error('the schema refers to itself without end');
    for (const keyword of keysOf(schema)) {
      if (!kKnownKeywords.has(keyword) && !keyword.startsWith('x-')) {
        throw new Error('the schema keyword `' + keyword + '` is not supported');
      }
    }
    const add = (reason) => errors.push(at + ' ' + reason);
    const nested = (item, inner, suffix) =>
      checkSchema(item, inner, root, at + suffix, depth + 1, errors);
    const passes = (inner) => {
      const discarded = [];
      checkSchema(value, inner, root, at, depth + 1, discarded);
      return discarded.length === 0;
    };

    if (hasOwn(schema, '$ref')) {
      checkSchema(value, resolve(root, schema.$ref), root, at, depth + 1, errors);
    }
    if (value === null && schema.nullable === true) return;
    if (hasOwn(schema, 'type')) {
      const names = Array.isArray(schema.type) ? schema.type : [schema.type];
      const actual = typeName(value);
      const matches = (name) =>
        name === 'integer' ? typeof value === 'number' && Number.isInteger(value) : name === actual;
      if (!names.some(matches)) {
        add('should be ' + names.join(' or ') + ', not ' + actual);
        return;
      }
    }
    if (hasOwn(schema, 'enum') && !(Array.isArray(schema.enum) && schema.enum.some((item) => deepEqual(item, value)))) {
      add('is not one of ' + display(schema.enum));
    }
    if (hasOwn(schema, 'const') && !deepEqual(value, schema.const)) {
      add('should be ' + display(schema.const));
    }
    if (typeof value === 'number') checkNumber(value, schema, add);
    if (typeof value === 'string') checkString(value, schema, add);
    if (Array.isArray(value)) checkArray(value, schema, add, nested);
    else if (value !== null && typeof value === 'object') checkObject(value, schema, add, nested);

    if (Array.isArray(schema.allOf)) {
      for (const inner of schema.allOf) checkSchema(value, inner, root, at, depth + 1, errors);
    }
    if (Array.isArray(schema.anyOf) && !schema.anyOf.some(passes)) add('matches none of anyOf');
    if (Array.isArray(schema.oneOf) && schema.oneOf.filter(passes).length !== 1) {
      add('should match exactly one of oneOf');
    }
    if (hasOwn(schema, 'not') && passes(schema.not)) add('matches what `not` forbids');
  }

  // ---- assertion chains ----

  const kFillers = new Set([
    'to', 'be', 'been', 'is', 'that', 'which', 'and', 'has', 'have', 'with', 'of', 'same', 'at',
    'does', 'still', 'also', 'all',
  ]);
  const kIncludeWords = new Set(['include', 'contain', 'includes', 'contains']);

  function expect(actual, message) {
    return chain({actual, message, not: false, deep: false, any: false, including: false});
  }

  function chain(st) {
    const proxy = new Proxy({}, {get: (target, word) => readWord(st, word, proxy)});
    return proxy;
  }

  function prefix(st) {
    return st.message === undefined ? '' : toText(st.message) + ': ';
  }

  // Throws the failure message unless the assertion holds (or, under not, does not hold).
  // The response stands for itself by name: its display form is an internal record the user
  // never wrote, and the words that test it name the values compared.
  const subject = (actual) => (isResponse(actual) ? 'response' : display(actual));

  function assert(st, pass, text) {
    if (st.not ? !pass : pass) return;
    throw new Error(prefix(st) + 'expected ' + subject(st.actual) + (st.not ? ' not ' : ' ') + text);
  }

  const same = (st, a, b) => (st.deep ? deepEqual(a, b) : a === b);

  function number(st) {
    if (typeof st.actual !== 'number') {
      throw new Error('expected a number, got ' + display(st.actual));
    }
    return st.actual;
  }

  function contains(st, x) {
    const actual = st.actual;
    if (typeof actual === 'string') return actual.includes(x);
    if (Array.isArray(actual)) return actual.some((item) => same(st, item, x));
    if (actual !== null && typeof actual === 'object' && x !== null && typeof x === 'object') {
      return keysOf(x).every((key) => same(st, actual[key], x[key]));
    }
    throw new Error('include needs a string, array or object, got ' + display(actual));
  }

  const covers = (st, a, b) => b.every((item) => a.some((other) => same(st, other, item)));

  const statusWords = {
    success: [(code) => code >= 200 && code <= 299, 'to be a 2xx status'],
    redirection: [(code) => code >= 300 && code <= 399, 'to be a 3xx status'],
    clientError: [(code) => code >= 400 && code <= 499, 'to be a 4xx status'],
    serverError: [(code) => code >= 500, 'to be a 5xx status'],
    error: [(code) => code >= 400, 'to be an error status'],
    accepted: [(code) => code === 202, 'to be 202'],
    badRequest: [(code) => code === 400, 'to be 400'],
    unauthorized: [(code) => code === 401, 'to be 401'],
    forbidden: [(code) => code === 403, 'to be 403'],
    notFound: [(code) => code === 404, 'to be 404'],
    rateLimited: [(code) => code === 429, 'to be 429'],
  };

  // Words that assert the moment they are read.
  const propertyWords = {
    ok(st) {
      if (isResponse(st.actual)) {
        assert(st, st.actual.code === 200, 'to be 200 OK but got ' + st.actual.code);
      } else {
        assert(st, !!st.actual, 'to be truthy');
      }
    },
    true: (st) => assert(st, st.actual === true, 'to be true'),
    false: (st) => assert(st, st.actual === false, 'to be false'),
    null: (st) => assert(st, st.actual === null, 'to be null'),
    undefined: (st) => assert(st, st.actual === undefined, 'to be undefined'),
    NaN: (st) => assert(st, Number.isNaN(st.actual), 'to be NaN'),
    exist: (st) => assert(st, st.actual !== null && st.actual !== undefined, 'to exist'),
    empty(st) {
      const actual = st.actual;
      const size = typeof actual === 'string' || Array.isArray(actual)
        ? actual.length : keysOf(actual || {}).length;
      assert(st, size === 0, 'to be empty');
    },
    json: (st) => assert(st, bodyJson(st.actual).ok, 'to have a JSON body'),
  };
  for (const word of keysOf(statusWords)) {
    const [test, text] = statusWords[word];
    propertyWords[word] = (st) => {
      needsResponse(st.actual);
      assert(st, test(st.actual.code), text + ' but got ' + st.actual.code);
    };
  }

  // The function a method word names, made for one chain when the word is read: making every
  // method for each word read cost some fifty closures a request, and a table of makers more
  // to load with every engine.
  function method(st, proxy, name) {
    switch (name) {
      case 'equal':
        return {
          equal(x) {
            assert(st, same(st, st.actual, x), 'to equal ' + display(x));
            return proxy;
          },
        }.equal;
      case 'eql':
        return {
          eql(x) {
            assert(st, deepEqual(st.actual, x), 'to deeply equal ' + display(x));
            return proxy;
          },
        }.eql;
      case 'a':
        return {
          a(type) {
            assert(st, typeName(st.actual) === toText(type).toLowerCase(), 'to be a ' + type);
            return proxy;
          },
        }.a;
      case 'include':
        return {
          include: (x) => {
            assert(st, contains(st, x), 'to include ' + display(x));
            return proxy;
          },
        }.include;
      case 'property':
        return {
          property(name, ...rest) {
            const found = st.actual !== null && st.actual !== undefined &&
                name in Object(st.actual);
            if (rest.length === 0) {
              assert(st, found, 'to have property ' + name);
            } else {
              assert(st, found && same(st, st.actual[name], rest[0]),
                  'to have property ' + name + ' = ' + display(rest[0]));
            }
            return st.not ? proxy : expect(st.actual[name], st.message);
          },
        }.property;
      case 'lengthOf':
        return {
          lengthOf(n) {
            assert(st, st.actual !== null && st.actual !== undefined && st.actual.length === n,
                'to have length ' + n);
            return proxy;
          },
        }.lengthOf;
      case 'above':
        return {
          above(n) {
            assert(st, number(st) > n, 'to be above ' + n);
            return proxy;
          },
        }.above;
      case 'below':
        return {
          below(n) {
            assert(st, number(st) < n, 'to be below ' + n);
            return proxy;
          },
        }.below;
      case 'least':
        return {
          least(n) {
            assert(st, number(st) >= n, 'to be at least ' + n);
            return proxy;
          },
        }.least;
      case 'most':
        return {
          most(n) {
            assert(st, number(st) <= n, 'to be at most ' + n);
            return proxy;
          },
        }.most;
      case 'within':
        return {
          within(low, high) {
            const value = number(st);
            assert(st, low <= value && value <= high, 'to be within ' + low + '..' + high);
            return proxy;
          },
        }.within;
      case 'closeTo':
        return {
          closeTo(x, delta) {
            assert(st, Math.abs(number(st) - x) <= delta, 'to be close to ' + x);
            return proxy;
          },
        }.closeTo;
      case 'match':
        return {
          match(re) {
            const pattern = re instanceof RegExp ? re : new RegExp(re);
            assert(st, pattern.test(st.actual), 'to match ' + re);
            return proxy;
          },
        }.match;
      case 'string':
        return {
          string(s) {
            assert(st, typeof st.actual === 'string' && st.actual.includes(s),
                'to contain ' + display(s));
            return proxy;
          },
        }.string;
      case 'oneOf':
        return {
          oneOf(list) {
            assert(st, Array.isArray(list) && list.some((item) => same(st, item, st.actual)),
                'to be one of ' + display(list));
            return proxy;
          },
        }.oneOf;
      case 'keys':
        return {
          keys(...args) {
            const wanted = args.length === 1 && Array.isArray(args[0]) ? args[0] : args;
            const actual = st.actual;
            const object = actual !== null && actual !== undefined;
            const own = (key) => object && hasOwn(actual, key);
            let pass;
            if (st.any) {
              pass = wanted.some(own);
            } else {
              pass = wanted.every(own) && (st.including || keysOf(actual).length === wanted.length);
            }
            assert(st, pass, 'to have keys ' + display(wanted));
            return proxy;
          },
        }.keys;
      case 'members':
        return {
          members(list) {
            const actual = st.actual;
            const pass = Array.isArray(actual) && Array.isArray(list) && covers(st, actual, list) &&
                (st.including || (covers(st, list, actual) && list.length === actual.length));
            assert(st, pass, 'to have members ' + display(list));
            return proxy;
          },
        }.members;
      case 'status':
        return {
          status(x) {
            needsResponse(st.actual);
            if (typeof x === 'number') {
              assert(st, st.actual.code === x,
                  'to have status ' + x + ' but got ' + st.actual.code);
            } else {
              assert(st, st.actual.status === x,
                  'to have status ' + display(x) + ' but got ' + display(st.actual.status));
            }
            return proxy;
          },
        }.status;
      case 'header':
        return {
          header(name, ...rest) {
            needsResponse(st.actual);
            const headers = st.actual.headers;
            if (rest.length === 0) {
              assert(st, headers.has(name), 'to have header ' + name);
            } else {
              assert(st, headers.has(name) && headers.get(name) === rest[0],
                  'to have header ' + name + ': ' + rest[0] +
                  (headers.has(name) ? ' but got ' + display(headers.get(name)) : ''));
            }
            return proxy;
          },
        }.header;
      case 'jsonBody':
        return {
          jsonBody(...args) {
            const body = bodyJson(st.actual);
            if (args.length === 0 || !body.ok) {
              assert(st, body.ok, 'to have a JSON body');
              return proxy;
            }
            const found = lookup(body.value, args[0]);
            const pass = found.found && (args.length < 2 || deepEqual(found.value, args[1]));
            assert(st, pass,
                'to have JSON ' + args[0] + (args.length < 2 ? '' : ' = ' + display(args[1])));
            return proxy;
          },
        }.jsonBody;
      case 'body':
        return {
          body(text) {
            needsResponse(st.actual);
            assert(st, st.actual.text() === text, 'to have body ' + display(text));
            return proxy;
          },
        }.body;
      case 'jsonSchema':
        return {
          jsonSchema(schema) {
            const value = isResponse(st.actual) ? parseJson(st.actual.text()) : st.actual;
            const errors = [];
            checkSchema(value, schema, schema, 'the value', 0, errors);
            if (st.not && errors.length === 0) {
              throw new Error(prefix(st) + 'expected the value not to match the schema');
            }
            if (!st.not && errors.length > 0) throw new Error(prefix(st) + errors.join('; '));
            return proxy;
          },
        }.jsonSchema;
      // Assigned, not written in a literal, so that the function keeps the empty name it had.
      case 'nestedProperty': {
        const m = {};
        m.nestedProperty = function (path, ...rest) {
          const found = lookup(st.actual, path);
          const pass = found.found && (rest.length === 0 || same(st, found.value, rest[0]));
          assert(st, pass, 'to have nested property ' + path);
          return st.not ? proxy : expect(found.value, st.message);
        };
        return m.nestedProperty;
      }
    }
    return undefined;
  }

  const kAliases = {
    equals: 'equal', eq: 'equal', eqls: 'eql', an: 'a', length: 'lengthOf', gt: 'above',
    greaterThan: 'above', lt: 'below', lessThan: 'below', gte: 'least', lte: 'most',
    key: 'keys', matches: 'match',
  };
  const kMethodNames = new Set([
    'equal', 'eql', 'a', 'property', 'lengthOf', 'above', 'below', 'least', 'most', 'within',
    'closeTo', 'match', 'string', 'oneOf', 'keys', 'members', 'status', 'header', 'jsonBody',
    'body', 'jsonSchema',
  ]);

  // `include` is both a method and a word that sets the including flag: `include.keys(...)`.
  function includeForm(st, proxy) {
    const include = method(st, proxy, 'include');
    return new Proxy(function () {}, {
      apply: (target, self, args) => include(...args),
      get(target, word) {
        if (typeof word === 'symbol') return undefined;
        st.including = true;
        return readWord(st, word, proxy);
      },
    });
  }

  function readWord(st, word, proxy) {
    if (typeof word === 'symbol' || word === 'then') return undefined;
    if (word === 'not' || word === 'deep' || word === 'any') {
      st[word] = true;
      return proxy;
    }
    if (kFillers.has(word)) return proxy;
    if (kIncludeWords.has(word)) return includeForm(st, proxy);
    if (word === 'nested') {
      return {property: method(st, proxy, 'nestedProperty'), include: method(st, proxy, 'include')};
    }
    const name = hasOwn(kAliases, word) ? kAliases[word] : word;
    if (kMethodNames.has(name)) return method(st, proxy, name);
    if (hasOwn(propertyWords, word)) {
      propertyWords[word](st);
      return proxy;
    }
    throw new Error('unknown assertion: ' + word);
  }

  // ---- tests ----

  // The text of what a test threw. The thrown value is the script's own, so reading it may
  // throw again; the test is recorded as failed all the same.
  function thrownText(e) {
    try {
      const message = e !== null && e !== undefined ? e.message : undefined;
      return toText(message ? message : e);
    } catch (again) {
      return 'the test threw a value that has no text';
    }
  }

  function test(name, fn) {
    const label = toText(name);
    if (typeof fn !== 'function') {
      record({name: label, passed: false, error: 'the test has no function'});
      return;
    }
    if (fn.length >= 1) {
      record({name: label, passed: false, error: 'asynchronous tests are not supported'});
      return;
    }
    try {
      const result = fn();
      const thenable = result !== null && (typeof result === 'object' || typeof result === 'function') &&
          typeof result.then === 'function';
      if (thenable) {
        record({name: label, passed: false, error: 'asynchronous tests are not supported'});
        return;
      }
      record({name: label, passed: true});
    } catch (e) {
      record({name: label, passed: false, error: thrownText(e)});
    }
  }
  test.skip = function skip() {};

  return {test, expect};
})
