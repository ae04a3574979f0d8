import { ChevronDown } from 'lucide-preact';
import type { Choice } from '../formats';

/** A drop-down's value for a number that may be unset: the empty value stands for null. */
export function optionalNumberValue(value: number | null): string {
  return value === null ? '' : String(value);
}

export function optionalNumber(value: string): number | null {
  return value === '' ? null : Number(value);
}

interface DropDownProps {
  label: string;
  choices: readonly Choice[];
  value: string;
  onChange: (value: string) => void;
}

export function DropDown({ label, choices, value, onChange }: DropDownProps) {
  return (
    <label>
      {label}
      <select value={value} onChange={(event) => onChange(event.currentTarget.value)}>
        {choices.map(([text, choice]) => <option key={choice} value={choice}>{text}</option>)}
      </select>
      <ChevronDown />
    </label>
  );
}

interface CheckOptionProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

export function CheckOption({ label, checked, onChange }: CheckOptionProps) {
  return (
    <label class="check-option">
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.currentTarget.checked)} /> {label}
    </label>
  );
}
