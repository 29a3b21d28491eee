// The GraphQL schema the Body tab lists: the introspection query it sends, and the reading of
// the answer into one entry per root field with a signature and a starter query.

export const kIntrospection = `query IntrospectionQuery {
  __schema {
    queryType { name }
    mutationType { name }
    subscriptionType { name }
    types {
      name
      fields(includeDeprecated: false) {
        name
        args { name type { ...T } }
        type { ...T }
      }
    }
  }
}
fragment T on __Type {
  kind name
  ofType { kind name ofType { kind name ofType { kind name } } }
}`;

interface TypeRef { kind?: string; name?: string | null; ofType?: TypeRef | null }
interface Field { name?: string; args?: { name?: string; type?: TypeRef }[]; type?: TypeRef }
interface Schema {
  queryType?: { name?: string } | null;
  mutationType?: { name?: string } | null;
  subscriptionType?: { name?: string } | null;
  types?: { name?: string; fields?: Field[] | null }[];
}

export type Operation = 'query' | 'mutation' | 'subscription';

export interface SchemaField { operation: Operation; name: string; signature: string; starter: string }

export function typeText(ref: TypeRef | null | undefined): string {
  if (!ref) return '?';
  if (ref.kind === 'NON_NULL') return `${typeText(ref.ofType)}!`;
  if (ref.kind === 'LIST') return `[${typeText(ref.ofType)}]`;
  return ref.name ?? '?';
}

// The named type under the wrappers (bounded: introspection nests a few levels only).
function innermost(ref: TypeRef | null | undefined): TypeRef | null {
  let at = ref ?? null;
  for (let i = 0; i < 16 && at && (at.kind === 'NON_NULL' || at.kind === 'LIST'); i++) {
    at = at.ofType ?? null;
  }
  return at;
}

function signature(field: Field): string {
  const args = field.args ?? [];
  const list = args.length === 0 ? ''
    : `(${args.map((a) => `${a.name ?? '?'}: ${typeText(a.type)}`).join(', ')})`;
  return `${field.name ?? '?'}${list}: ${typeText(field.type)}`;
}

function starter(operation: Operation, field: Field): string {
  const kind = innermost(field.type)?.kind ?? '';
  const inner = ['OBJECT', 'INTERFACE', 'UNION'].includes(kind) ? ' {\n    __typename\n  }' : '';
  return `${operation} {\n  ${field.name ?? ''}${inner}\n}`;
}

// The entries of a schema answer's body; throws the text to show when there is no schema.
export function schemaFields(body: string): SchemaField[] {
  let answer: { data?: { __schema?: Schema }; errors?: { message?: string }[] };
  try {
    answer = JSON.parse(body);
  } catch {
    throw 'the server did not return a schema';
  }
  const schema = answer?.data?.__schema;
  if (!schema) {
    const first = Array.isArray(answer?.errors) ? answer.errors[0]?.message : undefined;
    throw typeof first === 'string' ? first : 'the server did not return a schema';
  }
  const roots: [Operation, string | undefined][] = [
    ['query', schema.queryType?.name], ['mutation', schema.mutationType?.name],
    ['subscription', schema.subscriptionType?.name],
  ];
  const out: SchemaField[] = [];
  for (const [operation, name] of roots) {
    if (!name) continue;
    const type = (schema.types ?? []).find((t) => t.name === name);
    for (const field of type?.fields ?? []) {
      out.push({ operation, name: field.name ?? '', signature: signature(field),
                 starter: starter(operation, field) });
    }
  }
  return out;
}
