// Validates GraphQL requests against a schema with graphql-js (npm
// "graphql" 16): one JSON object {"query", "variables"} per input line, one
// answer {"ok": true} or {"ok": false, "errors": [...]} per output line.
//
//   node graphql-validate.mjs schema.graphql
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import {
  buildSchema, getOperationAST, GraphQLError, parse, validate,
} from 'graphql';
import { getVariableValues } from 'graphql/execution/values.js';

const schema = buildSchema(readFileSync(process.argv[2], 'utf8'));

// Scalars the SDL cannot describe: AWSJSON is a JSON object as text, a
// parameter value is text or a list.
const awsJson = schema.getType('AWSJSON');
awsJson.parseValue = (value) => {
  if (typeof value !== 'string') throw new GraphQLError('AWSJSON must be a string');
  let parsed;
  try {
    parsed = JSON.parse(value);
  } catch (error) {
    throw new GraphQLError(`AWSJSON is no JSON: ${error.message}`);
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
    throw new GraphQLError('AWSJSON must hold a JSON object');
  }
  return value;
};
const parameterValue = schema.getType('ParameterValue');
parameterValue.parseValue = (value) => {
  if (typeof value === 'string' || Array.isArray(value)) return value;
  throw new GraphQLError(`ParameterValue must be text or a list, not ${JSON.stringify(value)}`);
};

function check(request) {
  if (typeof request.query !== 'string') return ['no document text under "query"'];
  let document;
  try {
    document = parse(request.query);
  } catch (error) {
    return [error.message];
  }
  const errors = validate(schema, document).map((e) => e.message);
  if (errors.length) return errors;
  const operation = getOperationAST(document, request.operationName);
  if (!operation) return ['no single operation in the document'];
  const variables = request.variables ?? {};
  if (variables === null || typeof variables !== 'object' || Array.isArray(variables)) {
    return ['"variables" is no object'];
  }
  const coerced = getVariableValues(schema, operation.variableDefinitions ?? [], variables);
  if (coerced.errors) return coerced.errors.map((e) => e.message);
  // Variables that no definition names are a client fault as well.
  const defined = new Set((operation.variableDefinitions ?? []).map((d) => d.variable.name.value));
  const extra = Object.keys(variables).filter((name) => !defined.has(name));
  if (extra.length) return [`variables not defined by the operation: ${extra.join(', ')}`];
  return [];
}

const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  let errors;
  try {
    errors = check(JSON.parse(line));
  } catch (error) {
    errors = [`request is no JSON: ${error.message}`];
  }
  process.stdout.write(`${JSON.stringify(errors.length ? { ok: false, errors } : { ok: true })}\n`);
});
