import bpy
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.mesh.primitive_cube_add(size=2)
cube = bpy.context.active_object
colours = {"PlusX": (1, 0, 0, 1), "MinusX": (0, 1, 0, 1), "PlusY": (0, 0, 1, 1),
           "MinusY": (1, 1, 0, 1), "PlusZ": (1, 0, 1, 1), "MinusZ": (0, 1, 1, 1)}
names = list(colours)
for name in names:
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes["Principled BSDF"]
    bsdf.inputs["Base Color"].default_value = colours[name]
    bsdf.inputs["Metallic"].default_value = 0.0
    bsdf.inputs["Roughness"].default_value = 0.6
    cube.data.materials.append(m)
# Blender is z-up; its glTF exporter turns +z into glTF +y and -y into glTF +z.
for poly in cube.data.polygons:
    n = poly.normal
    axis = max(range(3), key=lambda i: abs(n[i]))
    sign = "Plus" if n[axis] > 0 else "Minus"
    gl = {0: "X", 1: "Z", 2: "Y"}[axis]
    gsign = sign if axis != 1 else ("Minus" if sign == "Plus" else "Plus")
    poly.material_index = names.index(gsign + gl)
bpy.ops.export_scene.gltf(filepath="/tmp/six_material_cube.glb", export_format="GLB",
                          export_tangents=False, export_materials="EXPORT", use_selection=False)
